# A managed Codex session through the headless shell: the stand-in Codex app-server, started by
# the session, runs this executable as its MCP server with the broker variables and calls a canvas
# tool; the call reaches the page as toolRequested, the page approves it, the agent receives the
# result and completes the turn, and cancel ends the session and its processes.
source "$(dirname "$0")/lib/headless.bash"
install_codex_stand_in
echo '{"toolCall":{"name":"canvas.update","arguments":{"id":"n1"}}}' >"$HOME/stand-in/codex-app-server.json"

SERVER_PID=""
# The app-server is ended by the session; should a check fail first, it is ended here by its id.
trap '[ -z "$SERVER_PID" ] || kill -KILL "$SERVER_PID" 2>/dev/null || true; cleanup' EXIT

start_app
open_event_stream 120

info="$(ipc_value start_external_agent_session '{"request":{"runtime":"codex","tools":[
  {"name":"canvas.update","description":"Updates a node","inputSchema":{"type":"object","properties":{"id":{"type":"string"}}}}]}}')"
session="$(jq -r .sessionId <<<"$info")"
expect_eq "session" '["codex","ready","thr-1"]' "$(jq -c '[.runtime, .status, .providerSessionId]' <<<"$info")"
SERVER_PID="$(cat "$HOME/stand-in/codex-app-server.pid")"
wait_for_event ".kind == \"sessionStarted\" and .sessionId == \"$session\"" >/dev/null

turn="$(ipc_value send_external_agent_turn "{\"request\":{\"sessionId\":\"$session\",\"prompt\":\"Rename node n1\"}}")"
expect_eq "turn accepted" "[\"$session\",\"turn-1\",true]" "$(jq -c '[.sessionId, .turnId, .accepted]' <<<"$turn")"

call="$(wait_for_event ".kind == \"toolRequested\"")"
expect_eq "requested call" "[\"$session\",\"turn-1\",\"canvas.update\",{\"id\":\"n1\"}]" \
  "$(jq -c '[.sessionId, .turnId, .toolCall.name, .toolCall.input]' <<<"$call")"
call_id="$(jq -r .toolCall.callId <<<"$call")"
ipc_value external_agent_resolve_tool_call "$(jq -nc --arg s "$session" --arg c "$call_id" \
  '{request: {sessionId: $s, callId: $c, resolution: {outcome: "approved", result: {nodeId: "n1"}, revision: 3}}}')" >/dev/null

completed="$(wait_for_event ".kind == \"completed\" and .sessionId == \"$session\"")"
expect_eq "completed turn" '"turn-1"' "$(jq -c .turnId <<<"$completed")"
expect_eq "the agent's tool result" \
  '{"content":[{"text":"{\"nodeId\":\"n1\"}","type":"text"}],"isError":false,"structuredContent":{"ok":true,"receiptId":null,"result":{"nodeId":"n1"},"revision":3}}' \
  "$(jq -c .result "$HOME/stand-in/codex-tool-result.json")"
# The capability token reached the agent only through its environment.
token="$(tr '\0' '\n' <"/proc/$SERVER_PID/environ" | sed -n 's/^STORYBOARD_EXTERNAL_AGENT_TOKEN=//p')"
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "the app-server has no capability token: [$token]"
[ "$(grep -c -- "$token" "$T/events")" = 0 ] || fail "the token was sent to the page"

expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"
server_gone() { ! kill -0 "$SERVER_PID" 2>/dev/null; }
wait_until 30 server_gone || true
kill -0 "$SERVER_PID" 2>/dev/null && fail "the app-server outlived the canceled session"
SERVER_PID=""
expect_eq "canceled events" "1" "$(agent_events | jq -c 'select(.kind == "canceled")' | wc -l)"
expect_eq "second cancel" \
  '{"code":"session_not_found","message":"External Agent session not found.","retryable":false}' \
  "$(ipc_error cancel_external_agent_session "{\"sessionId\":\"$session\"}" | jq -c .)"

close_event_stream
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

# A managed session against the real Codex app-server pinned in tests/e2e, offline in a network
# namespace of its own, its model API a loopback stand-in that records each request: the probe
# counts its API-key sign-in, the session starts without a warning about its own settings, the
# first model request offers the canvas tools and only what the app-server cannot switch off, the
# model's canvas tool calls reach the page and come back approved or denied, a turn whose model
# API fails ends with its failed end after the final error (the retries before it are logged, not
# shown), cancel leaves no credential copy, no turn folder and no process, and an app-server that
# ends while a canvas call waits for the page ends its turn with the error that closes the session.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real Codex check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/agent_tool_calls.bash"
use_pinned_agent "$T/pinned" codex

# The model API: a stand-in on loopback, which the pinned Codex is pointed at; an API-key sign-in,
# made by Codex itself; the key reaches no answer, event or log.
start_model_api
use_offline_codex

start_app
open_event_stream 600

status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0] | [.status, .installed, .compatible, .authenticated]')"
expect_eq "codex probe" '["ready",true,true,true]' "$status"

info="$(ipc_value start_external_agent_session '{"request":{"runtime":"codex","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}},
  {"name":"canvas.write","description":"Writes a node","inputSchema":{"type":"object"}}]}}')"
session="$(jq -r .sessionId <<<"$info")"
expect_eq "session" '["codex","ready"]' "$(jq -c '[.runtime, .status]' <<<"$info")"
[ "$(jq -r .providerSessionId <<<"$info")" != null ] || fail "no Codex thread id: $info"
echo "session started: $info"
server_pids() {  # the app-server's processes: those whose working folder is the session's
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
workspace="$(find "$T/state" "$T/data" -type d -name 'codex-session-*' -prune | head -n 1)"
[ -n "$workspace" ] || fail "no Codex workspace"
[ -n "$(server_pids "$workspace")" ] || fail "no app-server runs in $workspace"

# A turn the model answers. Its first model request offers the canvas tools, and besides them
# only the MCP resource tools of that same server and the question to the user (which the
# session refuses when it is asked): no code mode, no sub-agents, no clock, no deferred tools.
echo reply >"$API/mode"
turn="$(send_turn_to "$session" "Say hello")"
wait_for_event ".kind == \"completed\" and .turnId == \"$turn\"" 90 >/dev/null
first="$(model_requests | head -n 1)"
[ -n "$first" ] || fail "the model API got no request"
tools="$(jq -c '[(.tools // [])[], (.input[] | select(.type == "additional_tools") | .tools[])]
  | map(if .type == "namespace" then {(.name): [.tools[].name] | sort} else {(.type): .name} end)
  | add' <<<"$first")"
echo "tools of the first model request: $tools"
expect_eq "tools offered" \
  '{"functions":["list_mcp_resource_templates","list_mcp_resources","read_mcp_resource"],"message_user":["request_user_input"],"mcp__velmora":["canvas_read","canvas_write"]}' \
  "$tools"
prompt="$(jq -r '[.input[] | .content[]? | .text? // empty] | join("\n")' <<<"$first")"
for absent in "Deferred tool namespaces" "<multi_agent_role>"; do
  ! grep -qF -- "$absent" <<<"$prompt" || fail "the model was told of \"$absent\""
done
# The application's own settings draw no warning, and no warning reaches the page without its text.
diagnostics="$(agent_events | jq -c "select(.kind == \"diagnostic\" and .sessionId == \"$session\") | .message")"
echo "diagnostics: ${diagnostics:-none}"
! grep -qiF -- "deprecated" <<<"$diagnostics" || fail "a warning about the session's settings: $diagnostics"
! grep -qF -- "Codex emitted a diagnostic warning." <<<"$diagnostics" || fail "a warning without its text"

# The model calls canvas tools: each call reaches the page, which approves or denies it.
check_canvas_tool_calls codex

# A turn whose model API fails: the app-server retries (logged), gives up with one error event,
# and the turn ends with its failed end, last.
echo fail >"$API/mode"
turn="$(send_turn_to "$session" "Say hello again")"
wait_for_event ".kind == \"error\" and .turnId == \"$turn\" and .data.status == \"failed\"" 150 >/dev/null
sleep 1  # what is checked is that no event follows the failed end, so there is no state to wait for
events="$(turn_events "$turn")"
echo "events of the failed turn:"; echo "$events"
expect_eq "first event" '"turnStarted"' "$(head -n 1 <<<"$events" | jq -c '.[0]')"
expect_eq "last event" '"error"|{"status":"failed"}' "$(tail -n 1 <<<"$events" | jq -r '[(.[0]|tojson), (.[2]|tojson)] | join("|")')"
expect_eq "errors without the end" "1" "$(jq -c 'select(.[0] == "error" and .[2] == null)' <<<"$events" | wc -l)"
expect_eq "the final error, then the end" '"error"' "$(tail -n 2 <<<"$events" | head -n 1 | jq -c '.[0]')"
wait_until 30 log_count_reaches 1 'Codex will retry after an error' || fail "no retries logged; events: $events"

# A turn the model never answers, canceled.
echo hang >"$API/mode"
turn="$(send_turn_to "$session" "Wait")"
wait_for_event ".kind == \"turnStarted\" and .turnId == \"$turn\"" 60 >/dev/null
expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"
expect_eq "canceled turn" "\"$turn\"" "$(wait_for_event ".kind == \"canceled\" and .sessionId == \"$session\"" 30 | jq -c .turnId)"
no_server() { [ -z "$(server_pids "$workspace")" ]; }
wait_until 30 no_server || fail "Codex processes outlived the session: $(server_pids "$workspace")"

# The app-server ends (killed by its id) while the model's canvas call waits for the page: the
# error that closes the session carries the turn's id, and it is the turn's last event.
session="$(start_session codex '[{"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]')"
plan_tool_calls '[{"tool":"canvas.read","arguments":{"nodeId":"n1"}}]'
turn="$(send_turn_to "$session" "Read node n1")"
tool_request "$turn" 1 180 >/dev/null
server=""
for p in $(session_pids "$session"); do  # the native program, not the wrapper that started it
  if [ "$(basename "$(readlink "/proc/$p/exe")")" = codex ] &&
    tr '\0' '\n' <"/proc/$p/cmdline" | grep -xF app-server >/dev/null; then server="$p"; fi
done
[ -n "$server" ] || fail "no app-server among the session's processes: $(session_pids "$session")"
kill -KILL "$server"
error="$(wait_for_event ".kind == \"error\" and .sessionId == \"$session\"" 60)"
echo "the error after the app-server ended: $error"
expect_eq "the error's turn" "\"$turn\"" "$(jq -c .turnId <<<"$error")"
expect_eq "the error's code" '"process_error"' "$(jq -c .data.code <<<"$error")"
expect_eq "the turn's last event" '"error"' "$(turn_events "$turn" | tail -n 1 | jq -c '.[0]')"
expect_eq "a turn of the closed session" '"session_not_found"' \
  "$(ipc send_external_agent_turn "$(jq -nc --arg s "$session" '{request: {sessionId: $s, prompt: "Again"}}')" | jq -c .error.code)"
no_session_process() { [ -z "$(session_pids "$session")" ]; }
wait_until 30 no_session_process || fail "processes outlived the session: $(session_pids "$session")"

credentials="$(find "$T" -name auth.json -not -path "$HOME/.codex/auth.json")"
[ -z "$credentials" ] || fail "credential copies left: $credentials"
[ -z "$(find "$workspace" -maxdepth 1 -name 'turn-*')" ] || fail "turn folders left in $workspace"
[ -z "$(find "$TMPDIR" -maxdepth 1 -name 'storyboard-codex-diagnostic-*')" ] || fail "probe homes left"
! grep -rqF -- "$KEY" "$T/events" "$T/stderr" "$T/stdout" || fail "the API key was shown"
[ "$(log_count "$KEY")" = 0 ] || fail "the API key was logged"

close_event_stream
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

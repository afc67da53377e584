# A connection used from `codex exec`, the real Codex pinned in tests/e2e, offline in a network
# namespace of its own, its model API a loopback stand-in that records each request: with the
# connection's Codex snippet as the user's own ~/.codex/config.toml, the model's canvas tool call
# (made through Codex's code-mode `exec`, as `codex exec` offers MCP tools by default) reaches the
# page as a call waiting for approval instead of being cancelled by Codex for want of someone to
# ask, the page's answer reaches the model, and `codex exec` ends with the model's last message,
# leaving no bridge running.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real codex exec check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/agent_tool_calls.bash"
use_pinned_agent "$T/pinned" codex
start_model_api
EXEC_PID=""
trap 'if [ -n "$EXEC_PID" ]; then kill "$EXEC_PID" 2>/dev/null || true; fi
  kill "$API_PID" 2>/dev/null || true; cleanup' EXIT

# An API-key sign-in, made by Codex itself.
KEY="sk-e2e-offline-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s' "$KEY" | codex login --with-api-key >/dev/null 2>&1 || fail "codex login --with-api-key failed"

start_app
open_event_stream 600
connection="$(ipc_value create_external_agent_connection '{"request":{"projectId":"p1","projectName":"Storyboard","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object","properties":{"nodeId":{"type":"string"}}}}]}}')"
id="$(jq -r .connectionId <<<"$connection")"
descriptor="$(jq -r .descriptorPath <<<"$connection")"
# The user's Codex configuration: the model API's address, then the snippet as the page shows it.
{
  printf 'openai_base_url = "%s/v1"\n\n' "$API_BASE"
  jq -r .configs.codex.contents <<<"$connection"
} >"$HOME/.codex/config.toml"

marker="opening-scene-$RANDOM$RANDOM"
plan_tool_calls '[{"tool":"canvas.read","arguments":{"nodeId":"n1"}}]'
# Codex starts its MCP servers while the first model request is on its way; marked required here,
# the bridge has listed its tools before the stand-in model calls one (a real model that found the
# tool missing would look again).
mkdir -p "$T/work"
(cd "$T/work" && exec codex exec --skip-git-repo-check -c mcp_servers.velmora.required=true "Read node n1") \
  </dev/null >"$T/exec.out" 2>"$T/exec.err" &
EXEC_PID=$!
exec_output() { cat "$T/exec.out" "$T/exec.err"; }

# The call reaches the page, waiting for the user's approval; the page approves it.
requested() {
  agent_events | jq -c "select(.kind == \"toolRequested\" and .sessionId == \"$id\")" | head -n 1
}
deadline=$((SECONDS + 180))
call="$(requested)"
while [ -z "$call" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$EXEC_PID" 2>/dev/null; do
  sleep 0.1
  call="$(requested)"
done
[ -n "$call" ] || call="$(requested)"
[ -n "$call" ] || fail "the canvas call never reached the page; codex exec said:
$(exec_output)
the tool results Codex sent its model:
$(tool_outputs)"
expect_eq "the requested call" '["canvas.read",{"nodeId":"n1"},true]' \
  "$(jq -c '[.toolCall.name, .toolCall.input, .toolCall.requiresApproval]' <<<"$call")"
resolve_call "$id" "$(jq -r .toolCall.callId <<<"$call")" approved "{\"title\":\"$marker\"}"

# The model gets the page's answer and ends the run with its message.
deadline=$((SECONDS + 120))
while kill -0 "$EXEC_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
kill -0 "$EXEC_PID" 2>/dev/null && fail "codex exec did not end after the call was answered: $(exec_output)"
code=0
wait "$EXEC_PID" || code=$?
EXEC_PID=""
expect_eq "codex exec exit code ($(exec_output))" "0" "$code"
tool_outputs | grep -F -- "$marker" >/dev/null || fail "the model never got the page's answer: $(tool_outputs)"
grep -qF -- "Hello from the stand-in." "$T/exec.out" || fail "no last message: $(exec_output)"
expect_eq "the connection after the call" '["connected",1]' \
  "$(ipc_value inspect_external_agent_connection '{}' | jq -c '[.status, .callCount]')"

# The bridge Codex started from the snippet ended with it.
bridges() { pgrep -f -- "--external-agent-mcp $descriptor" || true; }
deadline=$((SECONDS + 30))
while [ -n "$(bridges)" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
[ -z "$(bridges)" ] || fail "bridges outlived codex exec: $(bridges)"

close_event_stream
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

# The application's clean end closes the agent sessions that still run, as their cancel does: with
# the real Codex and the real Claude Code pinned in tests/e2e (offline, their model API a loopback
# stand-in that leaves every turn hanging), each mid-turn, SIGTERM and SIGHUP (the end of the
# session) both end the process with exit code 0 and leave no copy of the user's Codex sign-in,
# no temporary Claude Code workspace and no agent process behind.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the agent sessions' end check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/agent_tool_calls.bash"
use_pinned_agent "$T/pinned" codex
use_pinned_agent "$T/pinned" claude
start_model_api
use_offline_codex
cat >"$T/bin/claude" <<WRAPPER
#!/bin/sh
export ANTHROPIC_BASE_URL="$API_BASE" ANTHROPIC_API_KEY="sk-ant-e2e-offline" CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
exec "$T/pinned/claude" "\$@"
WRAPPER
chmod +x "$T/bin/claude"
echo hang >"$API/mode"
TOOLS='[{"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]'

credential_copies() { find "$T" -path '*codex-session-*/codex-home/auth.json' 2>/dev/null; }
claude_workspaces() { find "$T" -type d -name 'session-*' -prune 2>/dev/null; }

for signal in TERM HUP; do
  start_app
  open_event_stream 300
  codex="$(start_session codex "$TOOLS")"
  claude="$(start_session claude "$TOOLS")"
  send_turn_to "$codex" "Read node n1" >/dev/null
  send_turn_to "$claude" "Read node n1" >/dev/null
  # Both turns wait on the model: the agents run, each in its workspace.
  asked() {
    local urls
    urls="$(jq -r 'select(.method == "POST") | .url | split("?")[0]' "$API/requests.jsonl" 2>/dev/null)"
    grep -q '/responses$' <<<"$urls" && grep -q '/v1/messages$' <<<"$urls"
  }
  wait_until 120 asked || fail "$signal: the agents did not reach their model: $(agent_events)"
  [ -n "$(credential_copies)" ] || fail "$signal: the Codex session has no credential copy"
  [ -n "$(claude_workspaces)" ] || fail "$signal: the Claude Code session has no workspace"
  pids="$(session_pids "$codex") $(session_pids "$claude")"
  [ -n "${pids// /}" ] || fail "$signal: no agent process runs"

  kill "-$signal" "$APP_PID"
  EXIT_CODE=0
  wait "$APP_PID" || EXIT_CODE=$?
  APP_PID=""
  close_event_stream
  expect_eq "$signal: exit code" "0" "$EXIT_CODE"
  expect_eq "$signal: Codex credential copies left" "" "$(credential_copies)"
  expect_eq "$signal: Claude Code workspaces left" "" "$(claude_workspaces)"
  for pid in $pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "$signal: agent process $pid outlived the application"
  done
  expect_log_count "$signal: sessions closed at the end" 1 \
    "closing 2 external Agent sessions as the application ends"
  rm -f "$T/stderr"
  find "$T" -name 'storyboard.log*' -type f -delete
done
echo "ok"

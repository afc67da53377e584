# The real Claude Code pinned in tests/e2e, offline in a network namespace of its own, its model API
# a loopback stand-in that records each request: the probe finds it installed, compatible and
# signed in with an API key, Claude Code accepts the connection snippet of a connection made by
# this application, starting the bridge from it and reaching the broker, and in managed sessions
# the model's canvas tool calls reach the page and come back approved or denied.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real Claude Code check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/agent_tool_calls.bash"
use_pinned_agent "$T/pinned" claude

# The Claude Code the application finds is the pinned one with the stand-in's address and an API
# key (the agent's environment is cleared, so both are written into the wrapper itself).
start_model_api
KEY="sk-ant-e2e-offline-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$T/bin"
cat >"$T/bin/claude" <<WRAPPER
#!/bin/sh
export ANTHROPIC_BASE_URL="$API_BASE" ANTHROPIC_API_KEY="$KEY" CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
exec "$T/pinned/claude" "\$@"
WRAPPER
chmod +x "$T/bin/claude"
export PATH="$T/bin:$PATH"

start_app
open_event_stream 600
status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[1]')"
expect_eq "claude probe" '["claude","ready",true,true,true]' \
  "$(jq -c '[.runtime, .status, .installed, .compatible, .authenticated]' <<<"$status")"
[ "$(jq -r .version <<<"$status")" != null ] || fail "no version: $status"

connection="$(ipc_value create_external_agent_connection '{"request":{"projectId":"p1","projectName":"Storyboard","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]}}')"
snippet="$(jq -r .configs.claude.contents <<<"$connection")"
# The snippet is the project's mcpServers entry of ~/.claude.json.
project="$T/project"
mkdir -p "$project"
jq -n --arg dir "$project" --argjson snippet "$snippet" \
  '{projects: {($dir): {mcpServers: $snippet.mcpServers, hasTrustDialogAccepted: true}}}' >"$HOME/.claude.json"
got="$(cd "$project" && timeout 60 claude mcp get velmora 2>&1)" || fail "claude mcp get failed: $got; $(cat "$HOME/.claude.json")"
grep -q "Connected" <<<"$got" || fail "Claude Code did not connect to the bridge: $got"
grep -qF -- "--external-agent-mcp" <<<"$got" || fail "not the project's snippet: $got"

# The model calls canvas tools: each call reaches the page, which approves or denies it.
check_canvas_tool_calls claude
! grep -rqF -- "$KEY" "$T/events" "$T/stderr" "$T/stdout" || fail "the API key was shown"
[ "$(log_count "$KEY")" = 0 ] || fail "the API key was logged"

close_event_stream
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

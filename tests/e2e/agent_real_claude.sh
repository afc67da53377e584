# The real Claude Code pinned in tests/e2e, offline in a network namespace of its own: the probe
# finds it installed and compatible, and Claude Code accepts the connection snippet of a connection
# made by this application, starting the bridge from it and reaching the broker.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real Claude Code check" "$@"
source "$(dirname "$0")/lib/headless.bash"
use_pinned_agent "$T/bin" claude

start_app
status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[1]')"
expect_eq "claude probe" '["claude",true,true]' "$(jq -c '[.runtime, .installed, .compatible]' <<<"$status")"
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

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

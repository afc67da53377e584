# External-agent connections through the headless shell and its broker: the descriptor file, the
# ready and connected states, a second connection closing the first (whose token the broker then
# refuses), the MCP SDK's stdio client started from the Claude Code configuration text, and revoke.
source "$(dirname "$0")/lib/headless.bash"
SDK_CLIENT="$VELMORA_SOURCE_DIR/tests/e2e/mcp_sdk_client.mjs"
[ -d "$VELMORA_SOURCE_DIR/tests/e2e/node_modules/@modelcontextprotocol/sdk" ] ||
  fail "the MCP SDK is missing: run scripts/setup (npm ci in tests/e2e)"
EVENTS_PID=""
CLIENT_PID=""
stop_pid() {  # stop_pid <pid>
  if [ -n "$1" ]; then kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
trap 'stop_pid "$CLIENT_PID"; stop_pid "$EVENTS_PID"; cleanup' EXIT

start_app
get /__events -N >"$T/events" 2>/dev/null &
EVENTS_PID=$!
wait_until 60 grep -q 'stream open' "$T/events" || fail "the event stream did not open"

create() {
  ipc_value create_external_agent_connection '{"request":{"projectId":"p1","projectName":"Storyboard","tools":[
    {"name":"canvas.update","description":"Updates a node","inputSchema":{"type":"object","properties":{"id":{"type":"string"}}}},
    {"name":"canvas.read","description":"Reads the canvas","inputSchema":{"type":"object"}}]}}'
}
inspect() { ipc_value inspect_external_agent_connection '{}'; }

# One request line to the broker over a raw loopback socket with the descriptor's capability;
# prints the reply line.
broker_line() {  # broker_line <descriptor JSON> <action JSON fields>
  local address port reply
  address="$(jq -r .brokerAddress <<<"$1")"
  [[ "$address" == 127.0.0.1:* ]] || fail "broker address is not loopback: $address"
  port="${address##*:}"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  jq -c --argjson fields "$2" '$fields + {sessionId: .sessionId, token: .capabilityToken}' <<<"$1" >&3
  IFS= read -r -t 10 reply <&3 || true
  exec 3<&-
  printf '%s' "$reply"
}
REFUSED='{"error":{"code":"invalid_capability","message":"The Canvas capability is invalid or expired."},"ok":false}'
# The listing marks every tool of a connection as waiting for approval.
LIST_REPLY='{"ok":true,"result":{"tools":[{"description":"Reads the canvas","inputSchema":{"type":"object"},"name":"canvas.read","requiresApproval":true},{"description":"Updates a node","inputSchema":{"properties":{"id":{"type":"string"}},"type":"object"},"name":"canvas.update","requiresApproval":true}]}}'

a="$(create)"
a_id="$(jq -r .connectionId <<<"$a")"
a_file="$(jq -r .descriptorPath <<<"$a")"
expect_eq "descriptor folder" "$APP_DATA/external-agent-connections/canvas-mcp-$a_id.json" "$a_file"
expect_eq "descriptor mode" "600" "$(stat -c %a "$a_file")"
expect_eq "descriptor folder mode" "700" "$(stat -c %a "$(dirname "$a_file")")"
a_descriptor="$(cat "$a_file")"
expect_eq "descriptor is compact JSON without a line end" "$(jq -c . <<<"$a_descriptor")" "$a_descriptor"
expect_eq "descriptor has no trailing line feed" "$(wc -c <"$a_file")" "${#a_descriptor}"
expect_eq "descriptor members" \
  "[\"schemaVersion\",\"brokerAddress\",\"capabilityToken\",\"sessionId\",\"expiresAt\"] 1 $a_id $(jq .expiresAt <<<"$a")" \
  "$(jq -c keys_unsorted <<<"$a_descriptor") $(jq -r '"\(.schemaVersion) \(.sessionId) \(.expiresAt)"' <<<"$a_descriptor")"
expect_eq "fresh connection" '["ready",null,0]' "$(inspect | jq -c '[.status, .connectedAt, .callCount]')"

# A broker request with the connection's capability makes it connected.
expect_eq "listTools with A's token" "$LIST_REPLY" "$(broker_line "$a_descriptor" '{"action":"listTools"}')"
reply="$(inspect)"
expect_eq "connected after a broker request" "connected $a_id" "$(jq -r '"\(.status) \(.connectionId)"' <<<"$reply")"
[ "$(jq '.connectedAt >= .createdAt and .lastActivityAt >= .connectedAt' <<<"$reply")" = true ] ||
  fail "activity times: $reply"

# A second connection closes the first: its descriptor is gone and the broker refuses its token.
b="$(create)"
b_id="$(jq -r .connectionId <<<"$b")"
b_file="$(jq -r .descriptorPath <<<"$b")"
[ "$b_id" != "$a_id" ] || fail "the second connection reuses the first id"
[ ! -e "$a_file" ] || fail "the replaced connection's descriptor is still there"
expect_eq "A's token after B" "$REFUSED" "$(broker_line "$a_descriptor" '{"action":"listTools"}')"
expect_eq "A's token cannot call a tool" "$REFUSED" \
  "$(broker_line "$a_descriptor" '{"action":"callTool","name":"canvas.read","input":{}}')"
expect_eq "inspect shows B, untouched by A's refused requests" "ready $b_id" \
  "$(inspect | jq -r '"\(.status) \(.connectionId)"')"

# The SDK's stdio client starts what the Claude Code text names, lists the tools and calls one;
# the call waits for the interface, which approves it here.
jq -r .configs.claude.contents <<<"$b" >"$T/claude.json"
expect_eq "Claude Code server" "[\"stdio\",\"$(readlink -f "$BIN")\",[\"--external-agent-mcp\",\"$b_file\"],{}]" \
  "$(jq -c '.mcpServers.velmora | [.type, .command, .args, .env]' "$T/claude.json")"
(cd "$T" && exec node "$SDK_CLIENT" --claude-config "$T/claude.json" canvas.update '{"id":"n1"}') \
  >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
requested() { sed -n 's/^data: //p' "$T/events" | jq -c 'select(.event == "external-agent-event") | .payload | select(.kind == "toolRequested")'; }
requested_or_ended() { [ -n "$(requested)" ] || ! kill -0 "$CLIENT_PID" 2>/dev/null; }
wait_until 60 requested_or_ended || true
call="$(requested)"
[ -n "$call" ] || fail "no tool request; client: $(cat "$T/client.out" "$T/client.err")"
expect_eq "requested call" "[\"$b_id\",\"canvas.update\",{\"id\":\"n1\"}]" \
  "$(jq -c '[.sessionId, .toolCall.name, .toolCall.input]' <<<"$call")"
call_id="$(jq -r .toolCall.callId <<<"$call")"
ipc_value external_agent_resolve_tool_call "$(jq -nc --arg s "$b_id" --arg c "$call_id" \
  '{request: {sessionId: $s, callId: $c, resolution: {outcome: "approved", result: {nodeId: "n1"}, revision: 4}}}')" >/dev/null
code=0
wait "$CLIENT_PID" || code=$?
CLIENT_PID=""
expect_eq "client exit code ($(cat "$T/client.err"))" "0" "$code"
expect_eq "client answers" \
  '{"server":{"name":"velmora","version":"1.0.0"}}
{"tools":["canvas.read","canvas.update"]}
{"called":{"content":[{"text":"{\"nodeId\":\"n1\"}","type":"text"}],"isError":false,"structuredContent":{"ok":true,"receiptId":null,"result":{"nodeId":"n1"},"revision":4}}}' \
  "$(cat "$T/client.out")"
expect_eq "B after the client's call" '["connected",1]' "$(inspect | jq -c '[.status, .callCount]')"

# Revoke removes the descriptor; the token stops working and nothing is current any more.
b_descriptor="$(cat "$b_file")"
ipc_value revoke_external_agent_connection "{\"connectionId\":\"$b_id\"}" >/dev/null
[ ! -e "$b_file" ] || fail "the revoked connection's descriptor is still there"
expect_eq "B's token after revoke" "$REFUSED" "$(broker_line "$b_descriptor" '{"action":"listTools"}')"
expect_eq "after revoke" "disconnected" "$(inspect | jq -r .status)"
expect_eq "no descriptor left" "0" "$(find "$(dirname "$b_file")" -maxdepth 1 -name 'canvas-mcp-*' | wc -l)"

stop_pid "$EVENTS_PID"
EVENTS_PID=""
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

# A connection's agent at the application's end, through the real bridge and the MCP SDK's stdio
# client: a tool call that waits for the page's approval when the window is closed is answered at
# once that the application is closing, while the end still waits for a ppio reply that the
# stand-in holds; a call sent during that wait is refused with the same words; a call once the
# application has ended is told that it has closed. The connection's descriptor outlives the
# application.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
SDK_CLIENT="$VELMORA_SOURCE_DIR/tests/e2e/mcp_sdk_client.mjs"
[ -d "$VELMORA_SOURCE_DIR/tests/e2e/node_modules/@modelcontextprotocol/sdk" ] ||
  fail "the MCP SDK is missing: run scripts/setup (npm ci in tests/e2e)"
CLIENT_PID=""
stop_client() {
  exec 5>&- 2>/dev/null || true
  if [ -n "$CLIENT_PID" ]; then kill -TERM "$CLIENT_PID" 2>/dev/null || true; wait "$CLIENT_PID" 2>/dev/null || true; fi
  CLIENT_PID=""
}
trap 'stop_client; stop_stand_in; cleanup' EXIT
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image
CLOSING="McpError: MCP error -32002: The Canvas tool call was not performed: the application is closing and takes no new commands."
CLOSED="McpError: MCP error -32002: the application has closed and takes no new commands (broker connection failed: Connection refused (os error 111))"

# The ppio reply that holds the end is let go only once the pending call has been answered.
cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/late.png"]}, "hold": "end"}]}
]}
JSON
start_stand_in "$T/script.json"
start_app
open_event_stream 300
connection="$(ipc_value create_external_agent_connection '{"request":{"projectId":"p1","projectName":"Storyboard",
  "tools":[{"name":"canvas.update","description":"Updates a node","inputSchema":{"type":"object"}}]}}')"
connection_id="$(jq -r .connectionId <<<"$connection")"
descriptor="$(jq -r .descriptorPath <<<"$connection")"

# The client as the connection's agent runs it: the bridge over stdio, each call sent as it is
# written to the client's input.
mkfifo "$T/calls"
bridge="$(readlink -f "$BIN")"
(cd "$T" && exec node "$SDK_CLIENT" --calls "$bridge" "$descriptor") <"$T/calls" >"$T/client.out" 2>"$T/client.err" &
CLIENT_PID=$!
exec 5>"$T/calls"
client_line() { jq -c "select($1)" "$T/client.out" 2>/dev/null | head -n 1; }
client_says() { [ -n "$(client_line "$1")" ] || ! kill -0 "$CLIENT_PID" 2>/dev/null; }
answer() {  # answer <n>: the n-th call's answer, once it has come
  wait_until 120 client_says ".n == $1" || true
  [ -n "$(client_line ".n == $1")" ] || fail "call $1 got no answer; client: $(cat "$T/client.out" "$T/client.err")"
  client_line ".n == $1"
}
call() { echo '{"tool":"canvas.update","arguments":{"id":"n1"}}' >&5; }
wait_until 60 client_says '.server' || true
[ -n "$(client_line .server)" ] || fail "the client did not connect: $(cat "$T/client.out" "$T/client.err")"

call
requested="$(wait_for_event ".kind == \"toolRequested\" and .sessionId == \"$connection_id\"" 60)"
[ -n "$requested" ] || fail "the call did not reach the page"

# A ppio job whose reply the stand-in holds keeps the end waiting.
set_keys ppio
submit ppio/gemini-3.1-flash >/dev/null
wait_until 30 mock_count_is "$PPIO_PATH" 1 || fail "the ppio service was not asked"
ipc 'plugin:window|close' >/dev/null

# The waiting call is answered while the application is still in its end: before the process has
# ended and before the end's bound is reached (the record of work left in flight).
first="$(answer 1)"
kill -0 "$APP_PID" 2>/dev/null || fail "the waiting call was answered only once the application had ended: $first"
expect_eq "no work was left at the bound before the answer" "0" "$(log_count "the application ends with")"
expect_eq "the waiting call's answer" "$CLOSING" "$(jq -r .failed <<<"$first")"

# A call during the end's wait is refused with the same words, and never reaches the page.
call
second="$(answer 2)"
kill -0 "$APP_PID" 2>/dev/null || fail "the call during the wait was answered only once the application had ended: $second"
expect_eq "a call during the wait" "$CLOSING" "$(jq -r .failed <<<"$second")"
expect_eq "calls that reached the page" "1" \
  "$(agent_events | jq -c "select(.kind == \"toolRequested\" and .sessionId == \"$connection_id\")" | grep -c .)"

# The held reply goes; the end settles and the process ends cleanly.
release_reply end
EXIT_CODE=0
wait "$APP_PID" || EXIT_CODE=$?
APP_PID=""
expect_eq "exit code" "0" "$EXIT_CODE"
expect_eq "work left at the bound" "0" "$(log_count "the application ends with")"
[ -e "$descriptor" ] || fail "the connection's descriptor did not outlive the application"

# Once the application has ended, the bridge says so, with the cause it met.
call
third="$(answer 3)"
expect_eq "a call after the end" "$CLOSED" "$(jq -r .failed <<<"$third")"

exec 5>&-
code=0
wait "$CLIENT_PID" || code=$?
CLIENT_PID=""
expect_eq "client exit code ($(cat "$T/client.err"))" "0" "$code"
echo "ok"

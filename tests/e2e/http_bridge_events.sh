# The HTTP bridge through the headless shell, with the mock service program as the outside
# service: a buffered request answers any status, and a streamed request that gets 404 shows the
# events status, chunk and error for its trimmed stream id on /__events, then fails with the same
# text; a blank stream id fails without any event.
source "$(dirname "$0")/lib/headless.bash"
MOCK="${VELMORA_BUILD_DIR:?}/tests/mock_http_server"
[ -x "$MOCK" ] || fail "the mock service program is missing: $MOCK"

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "GET", "path": "/missing", "replies": [{"status": 404, "json": {"e": 1}}]},
  {"method": "POST", "path": "/chat", "replies": [{"status": 200, "body": "hello", "content_type": "text/plain"}]}
]}
JSON
"$MOCK" --script "$T/script.json" --port-file "$T/mock.port" --log "$T/mock.log" >/dev/null 2>&1 &
MOCK_PID=$!
EVENTS_PID=""
stop_events() {
  if [ -n "$EVENTS_PID" ]; then kill -TERM "$EVENTS_PID" 2>/dev/null || true; wait "$EVENTS_PID" 2>/dev/null || true; fi
  EVENTS_PID=""
}
trap 'kill -TERM "$MOCK_PID" 2>/dev/null || true; stop_events; cleanup' EXIT
wait_until 60 test -s "$T/mock.port" || fail "the mock service did not start"
ORIGIN="http://127.0.0.1:$(tr -d '\n' <"$T/mock.port")"
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"

start_app
get /__events -N >"$T/events" 2>/dev/null &
EVENTS_PID=$!
wait_until 60 grep -q 'stream open' "$T/events" || fail "the event stream did not open"

expect_eq "buffered reply" '{"status":200,"text":"hello"}' \
  "$(ipc_value custom_http_request "{\"request\":{\"url\":\"$ORIGIN/chat\",\"method\":\"post\",\"body\":{\"model\":\"m\"}}}")"
expect_eq "buffered 404" '{"status":404,"text":"{\"e\":1}"}' \
  "$(ipc_value custom_http_request "{\"request\":{\"url\":\"$ORIGIN/missing\",\"method\":\"GET\"}}")"

expect_eq "blank stream id" "streamId is required" \
  "$(ipc_error custom_http_stream_request "{\"request\":{\"url\":\"$ORIGIN/missing\",\"method\":\"GET\"},\"streamId\":\"  \"}")"
expect_eq "failed stream" 'HTTP 404: {"e":1}' \
  "$(ipc_error custom_http_stream_request "{\"request\":{\"url\":\"$ORIGIN/missing\",\"method\":\"GET\"},\"streamId\":\" s1 \"}")"

events() { sed -n 's/^data: //p' "$T/events" | jq -c 'select(.event == "custom-http-stream") | .payload'; }
three_events() { [ "$(events | wc -l)" -ge 3 ]; }
wait_until 30 three_events || true
expect_eq "event kinds" '["status","chunk","error"]' "$(events | jq -sc 'map(.kind)')"
expect_eq "stream ids" '["s1"]' "$(events | jq -sc 'map(.streamId) | unique')"
expect_eq "status event" '{"streamId":"s1","kind":"status","status":404,"chunk":null,"error":null}' "$(events | head -1)"
expect_eq "chunk text" '{"e":1}' "$(events | jq -sr 'map(select(.kind == "chunk") | .chunk) | join("")')"
expect_eq "error event" '{"streamId":"s1","kind":"error","status":404,"chunk":null,"error":"HTTP 404: {\"e\":1}"}' \
  "$(events | tail -1)"
expect_log_count "request log records" 3 'custom provider request'
stop_events
stop_app
echo "ok"

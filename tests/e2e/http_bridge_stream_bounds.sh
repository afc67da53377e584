# A streamed reply of bytes that are not UTF-8, through the headless shell, from a loopback peer:
# every malformed byte is passed on as U+FFFD while it arrives, in events of bounded size (only a
# character that the next piece may finish waits), the joined events and the reply are the body
# read as UTF-8, and the request costs at most three times the body plus 64 MiB.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))
SIZE=$((32 * MIB))
# A piece as the HTTP client hands it over (16 KiB at most) is at most three times as long as text.
MAX_CHUNK_BYTES=$((64 * 1024))

# GET /<hex of the repeated bytes>/<size>: that many bytes of the pattern, then the connection ends.
python3 - "$T/peer.port" <<'PY' &
import http.server, os, socketserver, sys
class Peer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        _, pattern, size = self.path.split("/")
        unit, size = bytes.fromhex(pattern), int(size)
        block = unit * ((1 << 20) // len(unit))
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        while size > 0:
            size -= self.wfile.write(block[:size])
    def log_message(self, *args):
        pass
server = socketserver.TCPServer(("127.0.0.1", 0), Peer)  # HTTPServer would look its name up
with open(sys.argv[1] + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
PY
watch_peer $!

start_app
open_event_stream 600
stream_events() {  # stream_events <stream id>: the payloads of that stream, one a line
  sed -n 's/^data: //p' "$T/events" | jq -c --arg id "$1" \
    'select(.event == "custom-http-stream" and .payload.streamId == $id) | .payload'
}
stream_ended() { stream_events "$1" | grep '"kind":"done"' >/dev/null; }

# pattern (hex) and the text each of its repetitions is read as
for case in "ff:efbfbd" "8061:efbfbd61"; do
  pattern="${case%%:*}" text="${case#*:}"
  reset_app_peak
  before="$(app_peak_kib)"
  ipc custom_http_stream_request \
    "{\"request\":{\"url\":\"$ORIGIN/$pattern/$SIZE\",\"method\":\"GET\"},\"streamId\":\"$pattern\"}" \
    >"$T/reply.json"
  grown=$(($(app_peak_kib) - before))
  echo "$pattern x $((SIZE / MIB)) MiB: the peak grew by $((grown / 1024)) MiB"
  [ "$grown" -lt $(((3 * SIZE + 64 * MIB) / 1024)) ] ||
    fail "$pattern: the peak grew by $grown KiB, past three times the body and 64 MiB"

  python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]) * int(sys.argv[2]))' \
    "$text" $((SIZE * 2 / ${#pattern})) >"$T/expected"
  expect_eq "$pattern: reply" "true 200 $SIZE" \
    "$(jq -r '"\(.ok) \(.value.status) \(.value.byteLength)"' "$T/reply.json")"
  jq -j .value.text "$T/reply.json" >"$T/text"
  cmp -s "$T/expected" "$T/text" || fail "$pattern: the reply's text is not the body read as UTF-8"
  wait_until 120 stream_ended "$pattern" || fail "$pattern: no done event"
  stream_events "$pattern" >"$T/stream"
  jq -j '.chunk // empty' "$T/stream" >"$T/joined"
  cmp -s "$T/expected" "$T/joined" || fail "$pattern: the events' text is not the body read as UTF-8"
  largest="$(jq -r '.chunk // empty | utf8bytelength' "$T/stream" | sort -n | tail -n 1)"
  echo "$pattern: $(grep -c '"kind":"chunk"' "$T/stream") chunk events, the largest $largest bytes"
  [ "$largest" -le "$MAX_CHUNK_BYTES" ] || fail "$pattern: an event carries $largest bytes of text"
  rm -f "$T/reply.json" "$T/expected" "$T/text" "$T/stream" "$T/joined"
done
close_event_stream
stop_app
echo "ok"

# A remote image whose body ends right after its header (a PNG of its signature, its IHDR and two
# bytes more; a JPEG that ends after its SOF segment), served whole as far as HTTP goes and with
# its image content type, is refused and fetched again, and the whole image of the next answer is
# what the command stores: a download cut short is never kept as the result. The peer on loopback
# answers each path with the cut body first and the whole image after it.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"

# An 8x6 PNG (RGB, one IDAT) and an 8x6 grey baseline JPEG (one block, every coefficient zero, with
# one-code Huffman tables), each whole and cut after its header.
python3 - "$T" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
header = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 6, 8, 2, 0, 0, 0))
rows = b"".join(b"\x00" + bytes([40 * y, 20, 200]) * 8 for y in range(6))
png = header + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
def segment(marker, data):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data
jpeg_head = (b"\xff\xd8" + segment(0xDB, b"\x00" + b"\x01" * 64) +
             segment(0xC0, b"\x08" + struct.pack(">HH", 6, 8) + b"\x01\x01\x11\x00"))
one_code = b"\x01" + b"\x00" * 15 + b"\x00"
jpeg = (jpeg_head + segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code) +
        segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\x3f" + b"\xff\xd9")
for name, data in [("whole.png", png), ("cut.png", png[:len(header) + 2]),
                   ("whole.jpg", jpeg), ("cut.jpg", jpeg_head)]:
    open(f"{out}/{name}", "wb").write(data)
PY

# The peer answers GET /<name>.png or .jpg with cut.<ext> the first time and whole.<ext> after,
# and writes "<path> <file served>" to peer.log for each request. It ends with the script.
python3 - "$T" <<'PY' &
import http.server, os, sys, threading
folder = sys.argv[1]
parent = os.getppid()
served = {}
lock = threading.Lock()
class Peer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ext = self.path.rsplit(".", 1)[-1]
        with lock:
            name = ("cut." if self.path not in served else "whole.") + ext
            served[self.path] = True
            with open(f"{folder}/peer.log", "a") as log:
                log.write(f"{self.path} {name}\n")
        body = open(f"{folder}/{name}", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "image/png" if ext == "png" else "image/jpeg")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
with open(f"{folder}/peer.port.part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(f"{folder}/peer.port.part", f"{folder}/peer.port")
threading.Thread(target=server.serve_forever, daemon=True).start()
while os.getppid() == parent:
    threading.Event().wait(1)
PY
watch_peer $!

start_app
for ext in png jpg; do
  args="$(jq -cn --arg s "$ORIGIN/shot.$ext" --arg o "$ORIGIN" \
    '{source: $s, headers: {}, network: {route: "direct", configuredProviderOrigin: $o}}')"
  reply="$(ipc prepare_node_image_source_with_headers "$args")"
  jq -e .ok <<<"$reply" >/dev/null || fail "$ext: the command failed: $(jq -c .error <<<"$reply")"
  expect_eq "$ext: what the peer served" "/shot.$ext cut.$ext|/shot.$ext whole.$ext" \
    "$(grep -F "/shot.$ext " "$T/peer.log" | paste -sd '|')"
  stored="$(jq -r .value.imagePath <<<"$reply")"
  cmp -s "$stored" "$T/whole.$ext" || fail "$ext: the stored image" \
    "($(stat -c %s "$stored" 2>/dev/null || echo no) bytes) is not the whole image"
  expect_eq "$ext: aspect ratio" "4:3" "$(jq -r .value.aspectRatio <<<"$reply")"
done
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

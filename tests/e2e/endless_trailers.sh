# Replies whose trailers never end, through the headless shell: a peer answers 200 with a chunked
# body of one chunk and then trailer lines without end. A buffered and a streamed request, a remote
# image and the server configuration each fail once the trailers pass the HTTP client's cap, long
# before their time-outs, and the application's peak and resident memory grow by little over
# each.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
BOUND_KIB=$((64 * 1024))

# The peer sends at most 64 MiB of trailer lines on a connection, then holds it open until the
# client goes (or a minute has passed). It ends with the script, however the script ends.
python3 - "$T/peer.port" <<'PY' &
import os, socket, sys, threading
parent = os.getppid()
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(1)
with open(sys.argv[1] + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
block = b"X-T: abc\r\n" * 10000
def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            got = conn.recv(65536)
            if not got:
                return
            request += got
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n")
        sent = 0
        while sent < 64 << 20:
            conn.sendall(block)
            sent += len(block)
        conn.settimeout(60)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()
while os.getppid() == parent:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    conn.settimeout(None)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
os._exit(0)
PY
watch_peer $!
export VELMORA_SERVER_CONFIG_BASE_URL="$ORIGIN"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status"; }

# Every caller is checked before the verdict, so that a failure shows the figures of them all.
FAILURES=()
check() {  # check <what> <expected error> <command> <json>
  local start_kib start_rss peak_kib rss error began
  reset_app_peak
  start_kib="$(app_peak_kib)"
  start_rss="$(rss_kib)"
  began=$SECONDS
  error="$(ipc_error "$3" "$4")"
  peak_kib="$(app_peak_kib)"
  rss="$(rss_kib)"
  echo "$1: $((SECONDS - began)) s, peak memory grew by $(((peak_kib - start_kib) / 1024)) MiB," \
    "resident by $(((rss - start_rss) / 1024)) MiB"
  [ "$error" == "$2" ] || FAILURES+=("$1: expected [$2], got [$error]")
  [ $((peak_kib - start_kib)) -lt "$BOUND_KIB" ] ||
    FAILURES+=("$1: peak memory grew by $((peak_kib - start_kib)) KiB")
  [ $((rss - start_rss)) -lt "$BOUND_KIB" ] ||
    FAILURES+=("$1: $((rss - start_rss)) KiB more stayed resident")
}

start_app
past_cap="error reading response body: Too large response trailers: 307210 > 307200"
check "buffered request" "HTTP response read failed: $past_cap" custom_http_request \
  "{\"request\":{\"url\":\"$ORIGIN/a\",\"method\":\"GET\",\"timeoutMs\":10000}}"
check "streamed request" "HTTP response stream read failed: $past_cap" custom_http_stream_request \
  "{\"request\":{\"url\":\"$ORIGIN/a\",\"method\":\"GET\",\"timeoutMs\":10000},\"streamId\":\"s\"}"
check "server config" "failed to decode server config response: $past_cap" fetch_server_config '{}'
# Each route tries three times; after the system route the download falls back to no proxy.
attempt="attempt 3 failed to read remote image body for 127.0.0.1/x.png"
attempt+=" (content-type=image/png, content-encoding=none): network failure [body]"
check "remote image" \
  "Remote image download failed for 127.0.0.1/x.png: default route system route $attempt; no-proxy route no-proxy route $attempt" \
  prepare_node_image_source_with_headers \
  "{\"source\":\"$ORIGIN/x.png\",\"headers\":{},\"network\":{\"route\":\"system\",\"configuredProviderOrigin\":\"$ORIGIN\"}}"
stop_app
((${#FAILURES[@]} == 0)) || fail "$(printf '%s\n' "${FAILURES[@]}")"
echo "ok"

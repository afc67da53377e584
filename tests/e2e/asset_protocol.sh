# The asset access for local files: byte ranges on a large file, several ranges, and refusals of
# paths outside the scope, a link that leads out of it included.
source "$(dirname "$0")/lib/headless.bash"
start_app

mkdir -p "$APP_DATA/videos"
head -c 3000000 /dev/urandom >"$APP_DATA/videos/v.bin"
url="/asset/$(uri "$APP_DATA/videos/v.bin")"

get "$url" -r 0-2000000 -D "$T/headers" -o "$T/body"
expect_eq "status" "206" "$(head -1 "$T/headers" | cut -d' ' -f2)"
expect_eq "content-range" "bytes 0-1023999/3000000" \
  "$(grep -i '^content-range:' "$T/headers" | cut -d' ' -f2- | tr -d '\r')"
expect_eq "body length" "1024000" "$(stat -c %s "$T/body")"
cmp -s "$T/body" <(head -c 1024000 "$APP_DATA/videos/v.bin") || fail "range body differs from the file"
expect_eq "allow origin" "http://127.0.0.1:$PORT" \
  "$(grep -i '^access-control-allow-origin:' "$T/headers" | cut -d' ' -f2- | tr -d '\r')"

get "$url" -H 'Range: bytes=0-99,1000-1099' -D "$T/headers" -o "$T/body"
expect_eq "multipart status" "206" "$(head -1 "$T/headers" | cut -d' ' -f2)"
grep -qi '^content-type: multipart/byteranges; boundary=' "$T/headers" || fail "no multipart/byteranges type"
expect_eq "parts" "2" "$(grep -ac '^Content-Range: bytes' "$T/body")"

get "$url" -o "$T/body"
expect_eq "whole file" "3000000" "$(stat -c %s "$T/body")"

ln -s /etc/passwd "$TMPDIR/passwd-link"
for path in /etc/passwd "$TMPDIR/passwd-link"; do
  get "/asset/$(uri "$path")" -D "$T/headers" -o "$T/body"
  expect_eq "refused $path" "403" "$(head -1 "$T/headers" | cut -d' ' -f2)"
  expect_eq "empty body $path" "0" "$(stat -c %s "$T/body")"
  expect_log_count "log $path" 1 "asset protocol not configured to allow the path: $path"
done

stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

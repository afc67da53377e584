# The headless shell: its information file, the guards of its command surface, the router's
# answers, the access table, events and a clean end on SIGTERM.
source "$(dirname "$0")/lib/headless.bash"
start_app

expect_eq "info file mode" "600" "$(stat -c %a "$T/info.json")"
expect_eq "info url" "http://127.0.0.1:$PORT/?token=$TOKEN" "$(jq -r .url "$T/info.json")"
expect_eq "token length" "64" "${#TOKEN}"

expect_eq "unknown command" "Command nope not found" "$(ipc_error nope)"
expect_eq "application command" "null" "$(ipc_value frontend_ready)"

status() { curl -s -o /dev/null -w '%{http_code}' --data '{}' "$@"; }
expect_eq "no token" "403" "$(status -X POST "$BASE/__ipc/frontend_ready")"
expect_eq "wrong token" "403" "$(status -X POST -H 'Authorization: Bearer x' "$BASE/__ipc/frontend_ready")"
expect_eq "foreign host" "403" \
  "$(status -X POST -H "Authorization: Bearer $TOKEN" -H "Host: evil.example:$PORT" "$BASE/__ipc/frontend_ready")"
expect_eq "foreign origin" "403" \
  "$(status -X POST -H "Authorization: Bearer $TOKEN" -H 'Origin: http://evil.example' "$BASE/__ipc/frontend_ready")"
expect_eq "page origin" "200" \
  "$(status -X POST -H "Authorization: Bearer $TOKEN" -H "Origin: http://127.0.0.1:$PORT" "$BASE/__ipc/frontend_ready")"
expect_eq "page without token" "403" "$(curl -s -o /dev/null -w "%{http_code}" "$BASE/")"
# The start URL sets the cookie that the page's own requests carry.
curl -s -c "$T/cookies" -o /dev/null "$BASE/?token=$TOKEN"
expect_eq "cookie" "200" "$(status -b "$T/cookies" -X POST "$BASE/__ipc/frontend_ready")"

expect_eq "refused built-in" "Command plugin:window|toggle_maximize not allowed by ACL" \
  "$(ipc_error 'plugin:window|toggle_maximize')"
expect_eq "file URL" "Not allowed to open url file:///etc/passwd" \
  "$(ipc_error 'plugin:opener|open_url' '{"url":"file:///etc/passwd"}')"
expect_eq "https URL" "null" "$(ipc_value 'plugin:opener|open_url' '{"url":"https://example.com/"}')"
expect_eq "recorded, not launched" '[{"openUrl":"https://example.com/"}]' "$(get /__recorded | jq -c .opener)"

ipc_value 'plugin:window|maximize' >/dev/null
expect_eq "maximized" "true" "$(ipc_value 'plugin:window|is_maximized')"
expect_eq "windows" "true" "$(get /__windows | jq '.[0].maximized')"
expect_eq "version" '"0.1.36"' "$(ipc_value 'plugin:app|version')"

# Events: what a page emits arrives on the stream.
curl -sN -H "Authorization: Bearer $TOKEN" --max-time 10 "$BASE/__events" >"$T/events" &
stream=$!
# The stream is subscribed once its opening comment has arrived.
wait_until 60 grep -q '^: stream open' "$T/events" || fail "the event stream did not open within 60 s"
ipc_value 'plugin:event|emit' '{"event":"portability-progress","payload":{"jobId":"j1"}}' >/dev/null
wait_until 30 grep -q '^data: ' "$T/events" || true
kill "$stream" 2>/dev/null || true
wait "$stream" || true
expect_eq "event" '{"event":"portability-progress","payload":{"jobId":"j1"}}' "$(sed -n 's/^data: //p' "$T/events")"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

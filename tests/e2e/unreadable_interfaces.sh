# A remote source that is refused only because this host's interface list cannot be read says so.
# The running headless shell is left no descriptor to open (its limit of open files lowered to 0
# with prlimit) after it has accepted a command's connection and before the command's body
# arrives, so that getifaddrs fails for real; the limit is then put back, and the shell answers
# as before.
source "$(dirname "$0")/lib/headless.bash"
command -v prlimit >/dev/null && command -v ss >/dev/null ||
  skip "needs prlimit and ss"
start_app
limit="$(prlimit --pid "$APP_PID" --nofile --noheadings --output SOFT,HARD | awk '{print $1 ":" $2}')"

accepted() { ss -tnpH state established "( sport = :$PORT )" | grep "pid=$APP_PID," >/dev/null; }
# Posts <command> with its body streamed, and takes the shell's descriptors away between the
# request's head and its body; prints the reply object.
without_descriptors() {  # without_descriptors <command> <json>
  rm -f "$T/body"
  mkfifo "$T/body"
  curl -sS --max-time 60 -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -H 'Expect:' -T - "$BASE/__ipc/$1" <"$T/body" >"$T/reply" &
  local sender=$!
  exec 3>"$T/body"
  wait_until 30 accepted || fail "the shell did not accept the connection"
  prlimit --pid "$APP_PID" --nofile="0:${limit#*:}"
  printf '%s' "$2" >&3
  exec 3>&-
  wait "$sender" || true
  prlimit --pid "$APP_PID" --nofile="$limit"
  cat "$T/reply"
}

unreadable="this host's network interface list could not be read (Too many open files), so every address counts as local"
expect_eq "public address" \
  "{\"ok\":false,\"error\":\"Remote video materialize failed via system for 1.2.3.4/clip.mp4: system route rejected remote video 1.2.3.4/clip.mp4: $unreadable\"}" \
  "$(without_descriptors load_video_source_data_url '{"source":"http://1.2.3.4:8188/clip.mp4"}')"
# A local address keeps the words for one.
expect_eq "local address" \
  '{"ok":false,"error":"Remote video materialize failed via system for 127.0.0.1/clip.mp4: system route rejected unconfigured local remote video 127.0.0.1/clip.mp4"}' \
  "$(without_descriptors load_video_source_data_url '{"source":"http://127.0.0.1:8188/clip.mp4"}')"
expect_eq "the limit is back" "$limit" \
  "$(prlimit --pid "$APP_PID" --nofile --noheadings --output SOFT,HARD | awk '{print $1 ":" $2}')"
expect_eq "the shell answers as before" '{"ok":true,"value":[]}' "$(ipc list_project_summaries)"
stop_app
echo "unreadable interfaces: ok"

# Large local media through the headless shell: the data URL of a 512 MiB video costs about the
# data URL once (the file is encoded as it is read, and the answer is sent from the data URL
# itself), and another command, asked every 0.2 s meanwhile, answers each time in less than half
# the time the data URL takes (one kept waiting behind it would wait for most of that time).
source "$(dirname "$0")/lib/headless.bash"
start_app

# A large answer is sent from the data URL unchanged: the bytes come back exactly, whatever the
# piece boundaries, for a path and a file URL alike.
head -c $((3 * 1024 * 1024 + 1)) /dev/urandom >"$T/small clip.mov"
for source in "$T/small clip.mov" "file://${T// /%20}/small%20clip.mov"; do
  ipc load_video_source_data_url "$(jq -cn --arg s "$source" '{source: $s}')" >"$T/small.json"
  expect_eq "answer of $source" "true data:video/quicktime;base64" \
    "$(jq -r '"\(.ok) \(.value | split(",")[0])"' "$T/small.json")"
  jq -r '.value | split(",")[1]' "$T/small.json" | base64 -d >"$T/small.back"
  cmp -s "$T/small clip.mov" "$T/small.back" || fail "the bytes of $source came back changed"
done
expect_eq "missing file" "Failed to read local video source: No such file or directory (os error 2)" \
  "$(ipc_error load_video_source_data_url "{\"source\":\"$T/none.mp4\"}")"

truncate -s 512M "$T/clip.mp4"
# Each answer's time as curl measures it, from the connection to the last byte.
watch_loop() {
  while :; do
    curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
      --data-binary '{}' -o "$T/summaries.json" -w '%{time_total}\n' \
      "$BASE/__ipc/list_project_summaries" >>"$T/watch"
    jq -e .ok "$T/summaries.json" >/dev/null || echo "failed" >>"$T/failures"
    sleep 0.2
  done
}
watch_loop &
WATCH_PID=$!
began="$(now_ms)"
curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  --data-binary "{\"source\":\"$T/clip.mp4\"}" -o "$T/reply.json" \
  "$BASE/__ipc/load_video_source_data_url"
large_ms=$(($(now_ms) - began))
kill "$WATCH_PID"
wait "$WATCH_PID" 2>/dev/null || true
peak_kib="$(app_peak_kib)"

# "data:video/mp4;base64," and four characters for every three of the 2^29 zero bytes.
url_bytes=$((22 + (536870912 + 2) / 3 * 4))
expect_eq "reply size" "$((url_bytes + 22))" "$(stat -c %s "$T/reply.json")"
expect_eq "reply head" '{"ok":true,"value":"data:video/mp4;base64,AAAA' "$(head -c 46 "$T/reply.json")"
expect_eq "reply tail" 'AAAAAAA="}' "$(tail -c 10 "$T/reply.json")"
rm -f "$T/reply.json" "$T/clip.mp4"

[ ! -s "$T/failures" ] || fail "a command asked meanwhile failed: $(cat "$T/summaries.json")"
slowest="$(awk '$1 > m {m = $1} END {printf "%.3f", m}' "$T/watch")"
echo "peak memory: $peak_kib KiB for a data URL of $((url_bytes / 1024)) KiB;" \
  "$(wc -l <"$T/watch") answers in the $large_ms ms it took, the slowest in $slowest s"
[ "$(wc -l <"$T/watch")" -ge 1 ] || fail "no command was answered meanwhile"
awk -v m="$slowest" -v t="$large_ms" 'BEGIN {exit !(m * 1000 < t / 2)}' ||
  fail "a command asked meanwhile took $slowest s of the $large_ms ms the data URL took"
[ "$peak_kib" -lt $((2 * url_bytes / 1024)) ] ||
  fail "peak memory $peak_kib KiB is not under twice the data URL"
stop_app
echo "ok"

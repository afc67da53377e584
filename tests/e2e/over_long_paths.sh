# A path text far past the system's limit (128 MiB) costs the headless shell no more than reading
# the request does: the same text as a member no command reads raises the peak memory first (twice:
# the allocator keeps some of the first large request's buffers for reuse from then on), and then
# each command that takes a path refuses it in the system's words while the peak grows by less than
# one more copy of the text, and the log by at most one cut record a call.
source "$(dirname "$0")/lib/headless.bash"
MIB=$((1024 * 1024))
LONG=$((128 * MIB))

# write_body <file> <head> <tail>: the head, a 128 MiB path of "a"s, the tail.
write_body() {
  { printf '%s/tmp/' "$2"; head -c "$LONG" /dev/zero | tr '\0' a; printf '%s' "$3"; } >"$1"
}
log_bytes() { log_text | wc -c; }

printf '\x89PNG\r\n\x1a\n-tiny-' >"$T/shot.png"
start_app
write_body "$T/ignored.json" '{"ignored":"' '"}'
for _ in 1 2; do
  expect_eq "the text as a member no command reads" '{"ok":true,"value":[]}' \
    "$(ipc list_project_summaries "@$T/ignored.json")"
done
rm -f "$T/ignored.json"
bridge_kib="$(app_peak_kib)"

check() {  # check <command> <head> <tail> <error>
  write_body "$T/body.json" "$2" "$3"
  local before_log start end
  before_log="$(log_bytes)"
  start="$(now_ms)"
  expect_eq "$1" "{\"ok\":false,\"error\":\"$4\"}" "$(ipc "$1" "@$T/body.json")"
  end="$(now_ms)"
  rm -f "$T/body.json"
  local grown=$(($(log_bytes) - before_log)) peak_kib
  peak_kib="$(app_peak_kib)"
  echo "$1: answered in $((end - start)) ms, peak memory $((peak_kib / 1024)) MiB" \
    "($((bridge_kib / 1024)) MiB after the request alone), log grew by $grown bytes"
  [ "$grown" -lt $((256 * 1024)) ] || fail "$1: the log grew by $grown bytes"
  [ $((peak_kib - bridge_kib)) -lt $((LONG / 1024)) ] ||
    fail "$1: the peak memory grew by $(((peak_kib - bridge_kib) / 1024)) MiB past the request's"
}

check load_image '{"filePath":"' '"}' 'Failed to read file: File name too long (os error 36)'
check load_video_source_data_url '{"source":"file://' '"}' \
  'Failed to read file:// video source: File name too long (os error 36)'
check save_image_source_to_path "{\"source\":\"$T/shot.png\",\"targetPath\":\"" '"}' \
  'Failed to save image to target path: File name too long'
check read_portability_text_file '{"path":"' '"}' 'read-failed:File name too long'
expect_eq "the shell answers as before" '{"ok":true,"value":[]}' "$(ipc list_project_summaries)"
stop_app
echo "ok"

# Command bodies of many small JSON values stay bounded through the headless shell: a body of
# empty objects, one of zeros and a byte list that turns out not to be one are refused before
# their values outgrow the memory budget (the body's size and 128 MiB), each while the peak memory
# of the process grows by less than three times the body, and the shell answers the next command
# as before.
source "$(dirname "$0")/lib/headless.bash"
MIB=$((1024 * 1024))

# write_body <file> <head> <piece> <bytes of pieces> <tail>; yes ends on a broken pipe.
write_body() {
  { printf '%s' "$2"; yes "$3" | tr -d '\n' | head -c "$4" || true; printf '%s' "$5"; } >"$1"
}

# send_body <command> <file>: posts the file as the command's body; prints the HTTP status and the
# reply on one line.
send_body() {
  curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -w ' %{http_code}' --data-binary "@$2" "$BASE/__ipc/$1"
}

check_body() {  # check_body <what> <command> <file>
  local body_bytes reply start_kib peak_kib budget
  body_bytes="$(stat -c %s "$3")"
  budget=$((body_bytes + 128 * MIB))
  start_app
  expect_eq "$1: the shell answers" '{"ok":true,"value":[]}' "$(ipc list_project_summaries)"
  start_kib="$(app_peak_kib)"
  reply="$(send_body "$2" "$3")"
  expect_eq "$1" \
    "{\"ok\":false,\"error\":\"the request body is too large to read: values larger than $budget bytes in memory\"} 413" \
    "$reply"
  peak_kib="$(app_peak_kib)"
  echo "$1: $((body_bytes / MIB)) MiB body, peak memory $((start_kib / 1024)) MiB at start," \
    "$((peak_kib / 1024)) MiB after"
  [ $((peak_kib - start_kib)) -lt $((3 * body_bytes / 1024)) ] ||
    fail "$1: peak memory grew by $((peak_kib - start_kib)) KiB, not under three times the body"
  expect_eq "$1: the next command" '{"ok":true,"value":[]}' "$(ipc list_project_summaries)"
  stop_app
  rm -f "$3"
}

write_body "$T/objects.json" '{"x":[' '{},' $((240 * MIB)) '{}]}'
check_body "240 MiB of empty objects" list_project_summaries "$T/objects.json"

write_body "$T/zeros.json" '{"x":[' '0,' $((255 * MIB)) '0]}'
check_body "255 MiB of zeros" list_project_summaries "$T/zeros.json"

write_body "$T/bytes.json" '{"bytes":[' '0,' $((128 * MIB)) '256],"extension":"png"}'
check_body "a 128 MiB byte list ending in 256" persist_image_binary "$T/bytes.json"
echo "ok"

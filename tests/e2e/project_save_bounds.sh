# Saving a project of 240 MiB of tiny values stays within its memory budget through the headless
# shell: the peak memory of the process grows by less than four times the body and 128 MiB over
# the request, whether the save is stored (a node list of zeros with a history of empty objects,
# and a history snapshot of empty nodes) or refused (a node list of millions of distinct image
# texts, whose references would take more memory than their texts and 128 MiB: refused with that
# bound, and the project saved before under the same id stays as it was). A command sent while a
# save runs is answered after it, in order.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))

# record_body <file> <nodes> <history>: an upsert body of project "big" whose node list and history
# are texts of one kind each: "zeros:<bytes>" ([0,0,...]), "objects:<bytes>" ([{},{},...]),
# "snapshot:<bytes>" (one past snapshot whose nodes are empty objects), "distinct:<count>" (one
# node whose data holds that many distinct texts under an image key), "[]" or "{}".
record_body() {
  python3 - "$@" <<'PY'
import sys
path, nodes, history = sys.argv[1:]
def repeated(piece, size, last):
    return piece * (int(size) // len(piece)) + last
def text(kind):
    name, _, size = kind.partition(":")
    if name == "zeros":
        return [b"[", repeated(b"0,", size, b"0"), b"]"]
    if name == "objects":
        return [b"[", repeated(b"{},", size, b"{}"), b"]"]
    if name == "snapshot":
        return [b'{\\"past\\":[{\\"nodes\\":[', repeated(b"{},", size, b"{}"), b"]}]}"]
    if name == "distinct":
        count = int(size)
        pieces = (b",".join(b'\\"%d\\"' % i for i in range(start, min(start + 100_000, count)))
                  for start in range(0, count, 100_000))
        return [b'[{\\"data\\":{\\"image\\":[', b",".join(pieces), b"]}}]"]
    return [kind.encode()]
with open(path, "wb") as out:
    out.write(b'{"record":{"id":"big","name":"Big","createdAt":1,"updatedAt":2,"nodeCount":3,'
              b'"nodesJson":"')
    out.writelines(text(nodes))
    out.write(b'","edgesJson":"[]","viewportJson":"{}","historyJson":"')
    out.writelines(text(history))
    out.write(b'"}}')
PY
}

check_save() {  # check_save <what> <file> <expected reply>
  local body_bytes start_kib peak_kib reply
  body_bytes="$(stat -c %s "$2")"
  [ "$body_bytes" -ge $((200 * MIB)) ] || fail "$1: the body is only $body_bytes bytes"
  reset_app_peak
  start_kib="$(app_peak_kib)"
  ipc upsert_project_record "@$2" >"$T/reply" &
  local client=$!
  # A small command while the save runs (or queued behind it) answers too.
  ipc list_project_summaries >"$T/meanwhile"
  wait "$client"
  reply="$(cat "$T/reply")"
  peak_kib="$(app_peak_kib)"
  echo "$1: $((body_bytes / MIB)) MiB body, peak memory $((start_kib / 1024)) MiB at start," \
    "$((peak_kib / 1024)) MiB after"
  [[ "$reply" == $3 ]] || fail "$1: the save answered $reply"
  jq -e .ok "$T/meanwhile" >/dev/null || fail "$1: the command sent meanwhile answered $(cat "$T/meanwhile")"
  [ $((peak_kib - start_kib)) -lt $(((4 * body_bytes + 128 * MIB) / 1024)) ] ||
    fail "$1: peak memory grew by $((peak_kib - start_kib)) KiB, not under four times the body and 128 MiB"
  rm -f "$2"
}

start_app
small='{"record":{"id":"big","name":"Small","createdAt":1,"updatedAt":1,"nodeCount":1,
  "nodesJson":"[{\"data\":{\"imageUrl\":\"/kept.png\"}}]","edgesJson":"[]","viewportJson":"{}",
  "historyJson":"{}"}}'
expect_eq "the first save" '{"ok":true,"value":null}' "$(ipc upsert_project_record "$small")"
before="$(ipc_value get_project_record '{"projectId":"big"}')"

# Texts of about 12 bytes each, whose references take some 90 bytes each.
record_body "$T/refused.json" distinct:18000000 '{}'
check_save "18 million distinct image texts" "$T/refused.json" \
  '{"ok":false,"error":"Failed to index project images: values larger than '*' bytes in memory"}'
expect_eq "the project saved before" "$before" "$(ipc_value get_project_record '{"projectId":"big"}')"

record_body "$T/zeros.json" zeros:$((120 * MIB)) objects:$((120 * MIB))
check_save "zeros and empty objects" "$T/zeros.json" '{"ok":true,"value":null}'

record_body "$T/snapshot.json" '[]' snapshot:$((240 * MIB))
check_save "a snapshot of empty nodes" "$T/snapshot.json" '{"ok":true,"value":null}'

expect_eq "the list" '[{"id":"big","name":"Big","createdAt":1,"updatedAt":2,"nodeCount":3}]' \
  "$(ipc_value list_project_summaries)"
stop_app
echo "ok"

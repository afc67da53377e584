# Saving a project of 240 MiB of tiny values stays within its memory budget through the headless
# shell: the peak memory of the process grows by less than four times the body and 128 MiB over
# the request, whether the save is stored (a node list of zeros with a history of empty objects,
# and a history snapshot of empty nodes) or refused (a node list of millions of distinct image
# texts, whose references would take more memory than their texts and 128 MiB: refused with that
# bound, and the project saved before under the same id stays as it was). So does a save of one
# long text (an inline image) under an image key of a node, of a history snapshot's node, in the
# history's pool or the record's own pool, or under a key that holds no image: such a text names no
# file, and the save writes it no more often than the project's texts hold it, instead of once
# more for each of the reference table's three copies, which kept the commands sent meanwhile
# waiting for many seconds. Commands sent while a save runs are answered after it, in order.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))

# record_body <file> <nodes> <history>: an upsert body of project "big" whose node list and history
# are texts of one kind each: "zeros:<bytes>" ([0,0,...]), "objects:<bytes>" ([{},{},...]),
# "snapshot:<bytes>" (one past snapshot whose nodes are empty objects), "distinct:<count>" (one
# node whose data holds that many distinct texts under an image key), "image:<bytes>" and
# "note:<bytes>" (one node whose "imageUrl" or "note" is a path of that size), "pooled" (one node
# naming the first pool text), "snapshot-image:<bytes>" (one past snapshot of one node whose
# "imageUrl" is a data URL of that size), "pool:<bytes>" (a pool of one such data URL), "[]" or "{}".
# <own pool>, when given, is the record's own pool text ("pool:<bytes>").
record_body() {
  python3 - "$@" <<'PY'
import sys
path, nodes, history, own_pool = (sys.argv[1:] + [""])[:4]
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
    long_path = lambda: [b"/", b"a" * (int(size) - 1)]
    data_url = lambda: [b"data:image/png;base64,", b"A" * (int(size) - 22)]
    node = lambda key, value: [b'[{\\"data\\":{\\"' + key + b'\\":\\"', *value, b'\\"}}]']
    if name == "image":
        return node(b"imageUrl", long_path())
    if name == "note":
        return node(b"note", long_path())
    if name == "pooled":
        return node(b"imageUrl", [b"__img_ref__:0"])
    if name == "snapshot-image":
        return [b'{\\"past\\":[{\\"nodes\\":', *node(b"imageUrl", data_url()), b"}]}"]
    if name == "pool":
        return [b'{\\"imagePool\\":[\\"', *data_url(), b'\\"]}']
    return [kind.encode()]
with open(path, "wb") as out:
    out.write(b'{"record":{"id":"big","name":"Big","createdAt":1,"updatedAt":2,"nodeCount":3,'
              b'"nodesJson":"')
    out.writelines(text(nodes))
    out.write(b'","edgesJson":"[]","viewportJson":"{}","historyJson":"')
    out.writelines(text(history))
    out.write(b'"')
    if own_pool:
        out.write(b',"imagePoolJson":"[\\"')
        out.writelines(text(own_pool)[1:-1])
        out.write(b'\\"]"')
    out.write(b'}}')
PY
}

# The bytes the application has written to files so far.
app_written() { awk '/^wchar:/ {print $2}' "/proc/$APP_PID/io"; }

# check_save <what> <file> <expected reply> [<times>]: the save's peak stays under four times the
# body and 128 MiB, and it writes (the log, the database and its write-ahead log, whose pages are
# copied into the database at the commit) less than <times> (3) the body: the time the commands
# sent meanwhile wait for, judged by the work done rather than by a clock.
check_save() {
  local body_bytes start_kib peak_kib reply written longest=0 sent=0 before after
  body_bytes="$(stat -c %s "$2")"
  [ "$body_bytes" -ge $((200 * MIB)) ] || fail "$1: the body is only $body_bytes bytes"
  reset_app_peak
  start_kib="$(app_peak_kib)"
  written="$(app_written)"
  ipc upsert_project_record "@$2" >"$T/reply" &
  local client=$!
  # Small commands while the save runs (or queued behind it), one every 0.1 s, answer too.
  while :; do
    before="$(now_ms)"
    ipc list_project_summaries >"$T/meanwhile"
    after="$(now_ms)"
    sent=$((sent + 1))
    jq -e .ok "$T/meanwhile" >/dev/null || fail "$1: a command sent meanwhile answered $(cat "$T/meanwhile")"
    [ $((after - before)) -le "$longest" ] || longest=$((after - before))
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  wait "$client"
  reply="$(cat "$T/reply")"
  peak_kib="$(app_peak_kib)"
  written=$(($(app_written) - written))
  echo "$1: $((body_bytes / MIB)) MiB body, peak memory $((start_kib / 1024)) MiB at start," \
    "$((peak_kib / 1024)) MiB after, $((written / MIB)) MiB written, the longest of $sent" \
    "commands sent meanwhile waited $longest ms"
  [[ "$reply" == $3 ]] || fail "$1: the save answered $reply"
  [ $((peak_kib - start_kib)) -lt $(((4 * body_bytes + 128 * MIB) / 1024)) ] ||
    fail "$1: peak memory grew by $((peak_kib - start_kib)) KiB, not under four times the body and 128 MiB"
  [ -z "${4:-}" ] || [ "$written" -lt $(($4 * body_bytes)) ] ||
    fail "$1: the save wrote $written bytes, not under $4 times the body"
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

# One long text: in a node, in a snapshot's node, under a key that holds no image, and as a pool
# text, of the history (stored twice: in the history and as the record's pool text) or the record.
saved='{"ok":true,"value":null}'
record_body "$T/long.json" image:$((200 * MIB)) '{}'
check_save "a node's long image text" "$T/long.json" "$saved" 6
record_body "$T/long.json" '[]' snapshot-image:$((200 * MIB))
check_save "a snapshot's long image text" "$T/long.json" "$saved" 6
record_body "$T/long.json" note:$((200 * MIB)) '{}'
check_save "a long text under no image key" "$T/long.json" "$saved" 6
record_body "$T/long.json" pooled pool:$((200 * MIB))
check_save "a long pool text of the history" "$T/long.json" "$saved" 8
record_body "$T/long.json" pooled '{}' pool:$((200 * MIB))
check_save "a long pool text of the record" "$T/long.json" "$saved"
# The pool text is stored whole.
[ "$(ipc get_project_record '{"projectId":"big"}' | jq -r '.value.imagePoolJson | length')" -eq \
  $((200 * MIB + 4)) ] || fail "the stored pool text is not whole"

expect_eq "the list" '[{"id":"big","name":"Big","createdAt":1,"updatedAt":2,"nodeCount":3}]' \
  "$(ipc_value list_project_summaries)"
stop_app
echo "ok"

# Bundle inspections stay bounded through the headless shell while they read the project file:
# - a 66 KB bundle whose 64 MiB project file holds 22 million empty objects in nodesJson is read
#   within a bounded peak (its texts are read as streams, never built into values) and passes, and
#   a cancellation sent while it is read ends it as cancelled, in less than half the time the
#   inspection had left;
# - 64 inspections at once of a 204 KB bundle whose central directory understates its project
#   file, so that each inflates it to the 64 MiB cap, hold no more than the two running.
source "$(dirname "$0")/lib/headless.bash"
command -v zip >/dev/null || fail "zip is not installed (scripts/setup installs it)"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))
peak_mib() { echo $(($(app_peak_kib) / 1024)); }

manifest() {  # manifest <node count>
  printf '{"format":"velmora-project","schemaVersion":1,"appVersion":"0.1.36","createdAt":"1",'
  printf '"project":{"id":"z1","name":"Zeros","nodeCount":%s},"assets":[]}' "$1"
}

# The bundle of empty objects.
B="$T/objects"
mkdir -p "$B"
nodes=22000000
manifest "$nodes" >"$B/manifest.json"
{
  printf '{"record":{"createdAt":1,"edgesJson":"[]","historyJson":"{}","id":"z1",'
  printf '"imagePoolJson":null,"name":"Zeros","nodeCount":%s,"nodesJson":"[' "$nodes"
  yes '{},' | tr -d '\n' | head -c $((3 * (nodes - 1))) || true  # yes ends on a broken pipe
  printf '{}]","updatedAt":1,"viewportJson":"{\\"x\\":0,\\"y\\":0,\\"zoom\\":1}"},"schemaVersion":1}'
} >"$B/project.json"
project_bytes="$(stat -c %s "$B/project.json")"
[ "$project_bytes" -le $((64 * MIB)) ] || fail "the project file is $project_bytes bytes"
(cd "$B" && zip -q -X -9 "$T/objects.zip" manifest.json project.json)
rm -rf "$B"
echo "bundle of empty objects: $(stat -c %s "$T/objects.zip") bytes, project file $project_bytes bytes"

start_app
args="{\"path\":\"$T/objects.zip\",\"jobId\":\"whole\"}"
began="$(now_ms)"
expect_eq "the whole inspection's node count" "$nodes" \
  "$(ipc_value inspect_project_bundle "$args" | jq .nodeCount)"
whole_ms=$(($(now_ms) - began))
peak="$(peak_mib)"
echo "peak memory after reading 22 million empty objects: $peak MiB; the inspection took $whole_ms ms"
[ "$peak" -lt 512 ] || fail "peak memory $peak MiB is not under 512 MiB"

# A cancellation while the project file is read. The job opens the bundle only after it has taken
# its pending cancellations and its place among the running jobs, so a cancel sent once the bundle
# is open can only be seen by the checks inside the inspection; the inspection then runs for about
# as long again as the whole one did, far longer than the cancel takes to arrive.
began="$(now_ms)"
ipc inspect_project_bundle "{\"path\":\"$T/objects.zip\",\"jobId\":\"cut\"}" >"$T/cut.json" &
client=$!
opened=""
while [ -z "$opened" ] && kill -0 "$client" 2>/dev/null && [ $(($(now_ms) - began)) -lt 60000 ]; do
  opened="$(find "/proc/$APP_PID/fd" -lname "$T/objects.zip" 2>/dev/null | head -n 1)"
  [ -n "$opened" ] || sleep 0.01
done
[ -n "$opened" ] || fail "the inspection never had the bundle open: $(cat "$T/cut.json")"
cancelled_at="$(now_ms)"
expect_eq "cancel" '{"ok":true,"value":null}' \
  "$(ipc cancel_portability_operation '{"jobId":"cut"}')"
wait "$client"
answered_after=$(($(now_ms) - cancelled_at))
left_ms=$((whole_ms - (cancelled_at - began)))
echo "the cancelled inspection answered $answered_after ms after the cancellation, with about" \
  "$left_ms ms of its work left: $(cat "$T/cut.json")"
expect_eq "the cancelled inspection" "portability-cancelled" "$(jq -r .error "$T/cut.json")"
[ $((2 * answered_after)) -lt "$left_ms" ] ||
  fail "the cancelled inspection took $answered_after ms of the $left_ms ms it had left"
stop_app

# The bundle whose central directory understates the project file: 200 MiB of spaces, declared
# as 1,000 bytes in both headers.
python3 - "$T/understated.zip" "$(manifest 0)" <<'PY'
import struct, sys, zipfile
path, manifest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", manifest)
    z.writestr("project.json", b" " * (200 * 1024 * 1024))
data = bytearray(open(path, "rb").read())
at = data.find(b"PK\x01\x02")
while at >= 0:
    name_length = struct.unpack_from("<H", data, at + 28)[0]
    if data[at + 46:at + 46 + name_length] == b"project.json":
        struct.pack_into("<I", data, at + 24, 1000)
        local = struct.unpack_from("<I", data, at + 42)[0]
        struct.pack_into("<I", data, local + 22, 1000)
    at = data.find(b"PK\x01\x02", at + 4)
open(path, "wb").write(data)
PY
echo "understated bundle: $(stat -c %s "$T/understated.zip") bytes"

start_app
clients=()
for i in $(seq 1 64); do
  ipc inspect_project_bundle "{\"path\":\"$T/understated.zip\",\"jobId\":\"u$i\"}" >"$T/u$i.json" &
  clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid"; done
for i in $(seq 1 64); do
  expect_eq "inspection $i" "size-limit:project.json exceeds its size limit" \
    "$(jq -r .error "$T/u$i.json")"
done
peak="$(peak_mib)"
echo "peak memory after 64 inspections at once: $peak MiB"
[ "$peak" -lt 320 ] || fail "peak memory $peak MiB is not under 320 MiB"
stop_app
echo "ok"

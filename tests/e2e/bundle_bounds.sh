# Bundles stay bounded through the headless shell: six inspections at once of a 1 MB bundle whose
# one asset inflates to 1 GiB keep the process small (each asset is checked as it streams, and
# only a few bundle jobs run at once), and a bundle path that is a FIFO answers at once.
source "$(dirname "$0")/lib/headless.bash"
command -v zip >/dev/null || fail "zip is not installed (scripts/setup installs it)"
start_app

B="$T/bundle"
mkdir -p "$B/assets"
truncate -s 1G "$T/zeros"
sha="$(sha256sum "$T/zeros" | cut -d' ' -f1)"
mv "$T/zeros" "$B/assets/$sha.bin"
cat >"$B/manifest.json" <<JSON
{"format":"velmora-project","schemaVersion":1,"appVersion":"0.1.36","createdAt":"1",
 "project":{"id":"z1","name":"Zeros","nodeCount":0},
 "assets":[{"path":"assets/$sha.bin","sha256":"$sha","size":1073741824,"mediaType":"binary","roles":[]}]}
JSON
cat >"$B/project.json" <<'JSON'
{"record":{"createdAt":1,"edgesJson":"[]","historyJson":"{}","id":"z1","imagePoolJson":null,"name":"Zeros","nodeCount":0,"nodesJson":"[]","updatedAt":1,"viewportJson":"{\"x\":0,\"y\":0,\"zoom\":1}"},"schemaVersion":1}
JSON
(cd "$B" && zip -q -X -D "$T/zeros.zip" manifest.json project.json "assets/$sha.bin")
rm -rf "$B"
size="$(stat -c %s "$T/zeros.zip")"
[ "$size" -lt $((2 * 1024 * 1024)) ] || fail "the bundle is $size bytes"

before_kib="$(app_peak_kib)"
clients=()
for i in $(seq 1 6); do
  ipc inspect_project_bundle "{\"path\":\"$T/zeros.zip\",\"jobId\":\"z$i\"}" >"$T/inspect$i.json" &
  clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid"; done
for i in $(seq 1 6); do
  expect_eq "inspection $i" "true 1073741824" "$(jq -r '"\(.ok) \(.value.assetBytes)"' "$T/inspect$i.json")"
done
peak_kib="$(app_peak_kib)"
echo "peak memory: $before_kib KiB before, $peak_kib KiB after six inspections"
[ "$peak_kib" -lt $((300 * 1024)) ] || fail "peak memory $peak_kib KiB is not under 300 MiB"

mkfifo "$T/bundle.fifo"
expect_eq "FIFO" "read-failed:not a regular file" \
  "$(ipc_error inspect_project_bundle "{\"path\":\"$T/bundle.fifo\",\"jobId\":\"f\"}")"
expect_eq "folder" "read-failed:Is a directory" \
  "$(ipc_error import_project_bundle "{\"path\":\"$T\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\"\",\"jobId\":\"d\"}")"
stop_app
echo "ok"

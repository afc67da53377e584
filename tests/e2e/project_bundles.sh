# Project bundles through the headless shell: a damaged archive, the cancel protocol and its
# events, with a bundle packed by Info-ZIP's zip, and the settings backup files.
source "$(dirname "$0")/lib/headless.bash"
command -v zip >/dev/null || fail "zip is not installed (scripts/setup installs it)"
start_app

printf 'PK' >"$T/x.zip"
err="$(ipc_error inspect_project_bundle "{\"path\":\"$T/x.zip\",\"jobId\":\"a\"}")"
[[ "$err" == invalid-zip:* ]] || fail "damaged archive: got [$err]"

# A bundle with one asset, packed by zip without directory entries.
B="$T/bundle"
mkdir -p "$B/assets"
printf 'hello' >"$T/asset"
sha="$(sha256sum "$T/asset" | cut -d' ' -f1)"
cp "$T/asset" "$B/assets/$sha.png"
cat >"$B/manifest.json" <<JSON
{"format":"velmora-project","schemaVersion":1,"appVersion":"0.1.36","createdAt":"1",
 "project":{"id":"p1","name":"Board","nodeCount":1},
 "assets":[{"path":"assets/$sha.png","sha256":"$sha","size":5,"mediaType":"image",
            "roles":["nodes[0].imageUrl"]}]}
JSON
jq -cn --arg nodes "[{\"imageUrl\":\"bundle://assets/$sha.png\"}]" \
  '{record: {createdAt: 1, edgesJson: "[]", historyJson: "{}", id: "p1", imagePoolJson: null,
             name: "Board", nodeCount: 1, nodesJson: $nodes, updatedAt: 1,
             viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}"}, schemaVersion: 1}' >"$B/project.json"
(cd "$B" && zip -q -X -D "$T/b.zip" manifest.json project.json "assets/$sha.png")

open_event_stream 20

args="{\"path\":\"$T/b.zip\",\"jobId\":\"a\"}"
expect_eq "cancel" "null" "$(ipc_value cancel_portability_operation '{"jobId":"a"}')"
expect_eq "cancelled job" "portability-cancelled" "$(ipc_error inspect_project_bundle "$args")"
summary="$(ipc_value inspect_project_bundle "$args")"
expect_eq "summary" '"Board" 1 1 5 []' \
  "$(jq -c '.projectName, .nodeCount, .assetCount, .assetBytes, .warnings' <<<"$summary" | paste -sd' ')"
wait_until 30 grep -q '^data: ' "$T/events" || true
close_event_stream
# Only the real run sent its one event: the cancelled one sent none.
expect_eq "events" '{"event":"portability-progress","payload":{"jobId":"a","stage":"validating","completed":0,"total":1}}' \
  "$(sed -n 's/^data: //p' "$T/events")"

# Settings files: a new nested folder is created and no temporary file is left.
expect_eq "write" "null" \
  "$(ipc_value write_portability_text_file "{\"path\":\"$T/new/dir/s.json\",\"content\":\"{\\\"a\\\":1}\"}")"
expect_eq "folder" "s.json" "$(ls -A "$T/new/dir")"
expect_eq "read" '"{\"a\":1}"' "$(ipc_value read_portability_text_file "{\"path\":\"$T/new/dir/s.json\"}")"
head -c 16777217 /dev/zero >"$T/big"
expect_eq "too large" "size-limit:settings file is too large" \
  "$(ipc_error read_portability_text_file "{\"path\":\"$T/big\"}")"

stop_app
echo "ok"

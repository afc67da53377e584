# An export killed with SIGKILL while it writes its archive leaves a hidden partial file in the
# user's folder; the next start removes it, and the folder again holds only what the user had.
source "$(dirname "$0")/lib/headless.bash"
start_app
open_event_stream 120

# Twenty files of text-like bytes (compressible, so the archive takes a while to write).
mkdir -p "$T/media" "$T/Desktop"
nodes="[]"
for i in $(seq 1 20); do
  head -c 7500000 /dev/urandom | base64 -w 76 >"$T/media/clip$i.mov"
  nodes="$(jq -c --arg p "$T/media/clip$i.mov" '. + [{data: {videoUrl: $p}}]' <<<"$nodes")"
done
echo "the user's own" >"$T/Desktop/notes.txt"
record="$(jq -cn --arg nodes "$nodes" \
  '{id: "big", name: "Trip", createdAt: 1, updatedAt: 2, nodeCount: ($nodes | fromjson | length),
    nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
    historyJson: "{\"past\":[],\"future\":[]}", imagePoolJson: null}')"
expect_eq "store" "null" "$(ipc_value upsert_project_record "{\"record\":$record}")"

ipc export_project_bundle "{\"projectId\":\"big\",\"destinationPath\":\"$T/Desktop/trip.zip\",\"jobId\":\"k\"}" \
  >/dev/null 2>&1 &
EXPORT_CLIENT=$!
# The archive phase counts its entries from 1 again: the second "packing 2/20" is the archive's.
for _ in $(seq 1 600); do
  [ "$(sed -n 's/^data: //p' "$T/events" | jq -r 'select(.payload.jobId == "k") | "\(.payload.stage) \(.payload.completed)/\(.payload.total)"' |
    grep -c '^packing 2/20$')" -ge 2 ] && break
  sleep 0.02
done
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
wait "$EXPORT_CLIENT" 2>/dev/null || true
close_event_stream
left="$(ls -A "$T/Desktop" | grep -c '\.partial' || true)"
[ "$left" -ge 1 ] || fail "the export was not killed while it wrote (nothing partial in the folder: $(ls -A "$T/Desktop"))"
[ ! -e "$T/Desktop/trip.zip" ] || fail "the killed export reached its destination"

start_app
for _ in $(seq 1 100); do
  [ "$(ls -A "$T/Desktop")" == "notes.txt" ] && break
  sleep 0.1
done
expect_eq "folder after the restart" "notes.txt" "$(ls -A "$T/Desktop" | paste -sd' ')"
expect_eq "the user's file" "the user's own" "$(cat "$T/Desktop/notes.txt")"
expect_eq "records left" "" "$(ls -A "$APP_DATA/partial-files")"
# The export still works after the restart.
ipc_value export_project_bundle "{\"projectId\":\"big\",\"destinationPath\":\"$T/Desktop/trip.zip\",\"jobId\":\"k2\"}" >/dev/null
expect_eq "folder after a finished export" "notes.txt trip.zip" "$(ls -A "$T/Desktop" | paste -sd' ')"
stop_app
echo "ok"

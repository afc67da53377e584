# An export killed with SIGKILL while it writes its archive leaves a hidden partial file in the
# user's folder; the next start removes it, and the folder again holds only what the user had.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/large_export.bash"
start_app
open_event_stream 120

mkdir -p "$T/Desktop"
echo "the user's own" >"$T/Desktop/notes.txt"
store_large_project 20

start_export k big "$T/Desktop/trip.zip"
wait_for_archive_writing k 20
kill_app_mid_export
left="$(ls -A "$T/Desktop" | grep -c '\.partial' || true)"
[ "$left" -ge 1 ] || fail "the export was not killed while it wrote (nothing partial in the folder: $(ls -A "$T/Desktop"))"
[ ! -e "$T/Desktop/trip.zip" ] || fail "the killed export reached its destination"

start_app
only_notes() { [ "$(ls -A "$T/Desktop")" == "notes.txt" ]; }
wait_until 30 only_notes || true
expect_eq "folder after the restart" "notes.txt" "$(ls -A "$T/Desktop" | paste -sd' ')"
expect_eq "the user's file" "the user's own" "$(cat "$T/Desktop/notes.txt")"
expect_eq "records left" "" "$(ls -A "$APP_DATA/partial-files")"
# The export still works after the restart.
ipc_value export_project_bundle "{\"projectId\":\"big\",\"destinationPath\":\"$T/Desktop/trip.zip\",\"jobId\":\"k2\"}" >/dev/null
expect_eq "folder after a finished export" "notes.txt trip.zip" "$(ls -A "$T/Desktop" | paste -sd' ')"
stop_app
echo "ok"

# A second instance started on the same data folder while the first exports a bundle leaves the
# first's partial file alone: the export finishes. Its start-up sweep still removes what an ended
# run left behind.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/large_export.bash"
FIRST_PID=""
trap 'if [ -n "$FIRST_PID" ]; then kill -KILL "$FIRST_PID" 2>/dev/null || true; fi; cleanup' EXIT
start_app
open_event_stream 180

mkdir -p "$T/Desktop"
store_large_project 40

# What a run that has ended left: its record (the writer's process id, then the path) and the
# partial file it names.
left_over="$T/Desktop/.0b7c4a4e-6c2e-4d8e-9a51-3f1d2c9b8e71.partial"
echo "half an archive" >"$left_over"
mkdir -p "$APP_DATA/partial-files"
printf '%s\n%s' 999999999 "$left_over" >"$APP_DATA/partial-files/11111111-2222-4333-8444-555555555555"

ipc export_project_bundle "{\"projectId\":\"big\",\"destinationPath\":\"$T/Desktop/trip.zip\",\"jobId\":\"k\"}" \
  >"$T/export" 2>&1 &
EXPORT_CLIENT=$!
wait_for_archive_writing k 40
in_progress="$(ls -A "$T/Desktop" | grep -v "^${left_over##*/}\$" | grep -c '\.partial' || true)"
[ "$in_progress" -ge 1 ] || fail "the export was not writing its archive (folder: $(ls -A "$T/Desktop"))"

# The second instance, on the same data folder, while the first writes.
FIRST_PID="$APP_PID"
FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
mv "$T/stderr" "$T/stderr.first"
start_app
wait_until 30 test ! -e "$left_over" || fail "the second instance's sweep left the ended run's partial file"
kill -0 "$EXPORT_CLIENT" 2>/dev/null ||
  fail "the export ended before the second instance's sweep ($(cat "$T/export"))"
in_progress="$(ls -A "$T/Desktop" | grep -c '\.partial' || true)"
expect_eq "the first's partial file after the second's sweep" "1" "$in_progress"

wait "$EXPORT_CLIENT" || true
expect_eq "the first's export" "true" "$(jq -c .ok "$T/export")"
expect_eq "folder after the export" "trip.zip" "$(ls -A "$T/Desktop" | paste -sd' ')"
expect_eq "records left" "" "$(ls -A "$APP_DATA/partial-files")"
[ "$(unzip -Z1 "$T/Desktop/trip.zip" | grep -c '^assets/')" -eq 40 ] ||
  fail "the archive does not hold the forty assets: $(unzip -Z1 "$T/Desktop/trip.zip" | head)"

close_event_stream
stop_app
APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE"
FIRST_PID=""
stop_app
echo "ok"

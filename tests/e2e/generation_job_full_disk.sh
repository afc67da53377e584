# A generated image that arrives while the data folder's disk is full is stored once space is back,
# and the service is asked once; while the disk is full the job store says so. The data folder is a
# small tmpfs in a mount namespace of this script's own, filled to its last byte with a file and
# freed again by removing it. The service holds its reply until the disk is full, and space comes
# back once a write of the outcome has failed, so the steps are ordered by the stand-in's log and
# the application's records, however long each takes.
source "$(dirname "$0")/lib/mount_namespace.bash"
run_in_mount_namespace "the full-disk check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
trap 'stop_stand_in; if [ -n "$APP_PID" ]; then kill -KILL "$APP_PID" 2>/dev/null || true; fi
  umount "$APP_DATA" 2>/dev/null || true; cleanup' EXIT
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/full.png"]}, "hold": "full"}]}
]}
JSON
start_stand_in "$T/script.json"
mount_small_file_system "$APP_DATA" 2m
start_app
set_keys ppio
job="$(submit ppio/gemini-3.1-flash)"
wait_until 30 mock_count_is "$PPIO_PATH" 1 || fail "the service was not asked"

fill_file_system "$APP_DATA" filler || fail "the data folder's file system did not fill up"
expect_eq "the job store on a full disk" "Failed to set journal_mode=WAL: database or disk is full" \
  "$(ipc_error list_generation_jobs)"
release_reply full
wait_until 30 outcome_write_failed "$job" || fail "no write of the outcome failed while the disk was full"

freeing_ms="$(now_ms)"
rm "$APP_DATA/filler"
record="$(poll_while 60 "$job" running)"
expect_eq "after space is back" '["succeeded","https://r/full.png",null]' \
  "$(jq -c '[.status, .result, .error]' <<<"$record")"
landed_ms="$(jq .updated_at <<<"$record")"
[ "$landed_ms" -ge "$freeing_ms" ] ||
  fail "stored at $landed_ms, before space was freed at $freeing_ms"
expect_eq "ppio requests" "1" "$(mock_count "$PPIO_PATH")"
expect_eq "outcomes given up" "0" "$(log_count "Failed to update non-resumable generation job")"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

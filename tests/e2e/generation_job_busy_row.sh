# What a service answers while another program holds the database's write lock is stored once the
# lock goes, and the service is asked once: the image of a ppio job (lock held for 8 s, then for
# 60 s) and the task id of a kie submission (lock held for 6 s), with a real SQLite lock taken by
# another process (python3's sqlite3). The service holds each reply until the other program has
# taken the lock, so the steps are ordered by the lock's marks, the stand-in's log and the
# application's records, however long each takes.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
LOCKER_PID="" SUBMITTER_PID=""
trap '[ -z "$LOCKER_PID" ] || kill "$LOCKER_PID" 2>/dev/null || true
  [ -z "$SUBMITTER_PID" ] || kill "$SUBMITTER_PID" 2>/dev/null || true; stop_stand_in; cleanup' EXIT
LOCKER="$(dirname "$0")/lib/hold_write_lock.py"
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/eight.png"]}, "hold": "8"},
               {"json": {"image_urls": ["https://r/sixty.png"]}, "hold": "60"}]},
  {"method": "POST", "path": "/api/v1/jobs/createTask",
   "replies": [{"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "kie"}]},
  {"method": "GET", "path": "/api/v1/jobs/recordInfo",
   "replies": [{"json": {"code": 200, "data": {"state": "generating"}}},
               {"json": {"code": 200, "data": {"state": "success",
                         "resultJson": "{\"resultUrls\":[\"https://r/kie.png\"]}"}}}]}
]}
JSON
start_stand_in "$T/script.json"
start_app
set_keys ppio kie
ipc_value list_generation_jobs >/dev/null  # the job table exists before another program opens it

# <what> <landed ms> <marks>: the outcome landed after the lock's release, so the lock held it
# back (the mark is written before the release: no write can land before it).
expect_landed_after_release() {
  local released
  released="$(cat "$3.released")"
  [ "$2" -ge "$released" ] || fail "$1: stored at $2 before the lock's release at $released"
  echo "$1: stored $(($2 - released)) ms after the lock's release"
}

# <seconds> <url> <requests so far>: a ppio job whose image arrives while the row is locked.
ppio_case() {
  local seconds="$1" url="$2" marks="$T/lock-$1" job record
  python3 "$LOCKER" "$APP_DATA/projects.db" running ppio "$seconds" "$marks" &
  LOCKER_PID=$!
  job="$(submit ppio/gemini-3.1-flash)"
  wait_until 30 test -e "$marks.locked" || fail "the other program did not take the lock"
  wait_until 30 mock_count_is "$PPIO_PATH" "$3" || fail "$seconds s: the service was not asked"
  release_reply "$seconds"
  if [ "$seconds" -gt 30 ]; then
    # The service has answered and the first write has failed: the job still runs here.
    wait_until 30 outcome_write_failed "$job" ||
      fail "$seconds s: no write of the outcome failed while the row was locked"
    expect_eq "$seconds s: while the row is locked" '["running",null]' \
      "$(poll "$job" | jq -c '[.status, .error]')"
  fi
  wait "$LOCKER_PID" || fail "the other program failed"
  LOCKER_PID=""
  record="$(poll_while 60 "$job" running)"
  expect_eq "$seconds s: after the lock" "[\"succeeded\",\"$url\",null]" \
    "$(jq -c '[.status, .result, .error]' <<<"$record")"
  expect_landed_after_release "$seconds s" "$(jq .updated_at <<<"$record")" "$marks"
  expect_eq "$seconds s: ppio requests" "$3" "$(mock_count "$PPIO_PATH")"
}

ppio_case 8 https://r/eight.png 1
ppio_case 60 https://r/sixty.png 2

# A kie submission whose task id arrives while the row is locked: the command answers once the
# task id is stored, and the task is polled to its end.
python3 "$LOCKER" "$APP_DATA/projects.db" submitting kie 6 "$T/lock-kie" &
LOCKER_PID=$!
# The submission answers once the task id is stored: it is sent in the background, and the time of
# its answer noted.
{
  ipc submit_generate_image_job "$(request kie/nano-banana-2)" >"$T/kie.json"
  now_ms >"$T/kie.answered"
} &
SUBMITTER_PID=$!
wait_until 30 test -e "$T/lock-kie.locked" || fail "kie: the other program did not take the lock"
wait_until 30 mock_count_is /api/v1/jobs/createTask 1 || fail "kie: the service was not asked"
release_reply kie
wait "$LOCKER_PID" || fail "the other program failed"
LOCKER_PID=""
wait "$SUBMITTER_PID" || fail "kie: the submission was not answered"
SUBMITTER_PID=""
kie_job="$(jq -r 'if .ok then .value else error(.error) end' "$T/kie.json")" ||
  fail "kie: the submission failed: $(cat "$T/kie.json")"
expect_eq "kie after the submission" '["running","t1",1,null]' \
  "$(poll "$kie_job" | jq -c '[.status, .external_task_id, .submit_attempts, .error]')"
expect_landed_after_release "kie" "$(cat "$T/kie.answered")" "$T/lock-kie"
expect_eq "kie polled to its end" '["succeeded","https://r/kie.png"]' \
  "$(poll "$kie_job" | jq -c '[.status, .result]')"
expect_eq "createTask requests" "1" "$(mock_count /api/v1/jobs/createTask)"

expect_eq "outcomes given up" "0" "$(log_count "Failed to update non-resumable generation job")"
expect_eq "submissions given up" "0" "$(log_count "Failed to record the submitted generation job")"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

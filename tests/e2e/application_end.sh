# Every ordinary end of the application (SIGTERM, SIGINT, SIGHUP as at the end of a session, the
# window's close) lets the work in flight settle before the process ends: a kie submission whose
# service answers after the end began is answered and its task polled to its image after a
# restart, with the service asked once; a ppio image that arrives after the end is stored; a save
# whose body is still arriving at the close is stored whole and answered, and a command sent after
# the close is refused. Work that cannot settle (a task id held behind another program's write
# lock) does not hold the end past its bound: the process ends while the lock is still held, and
# the task id is in a warning.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
LOCKER_PID=""
trap '[ -z "$LOCKER_PID" ] || kill "$LOCKER_PID" 2>/dev/null || true; stop_stand_in; cleanup' EXIT
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image
CREATE_TASK=/api/v1/jobs/createTask
# How long the end waits at most for the work in flight.
BOUND_MS=30000

# The stamp of the latest record (of those that contain <fixed text>, when given), in milliseconds
# since the epoch: the latest by the application's own stamps, whatever file it is in.
last_record_ms() {  # last_record_ms [fixed text]
  local stamp
  stamp="$(log_text | grep -F -- "${1:-}" |
    grep -oE '^[^ ]*[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z' |
    grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z' | sort | tail -n 1)"
  [ -n "$stamp" ] || fail "no record containing: ${1:-}"
  echo $(($(date -d "$stamp" +%s%N) / 1000000))
}

# Each round's replies are held until the round's end has begun, and let go by the round's name;
# the last submission's until another program holds the write lock.
cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/late.png"]}, "hold": "round1"},
               {"json": {"image_urls": ["https://r/late.png"]}, "hold": "round2"},
               {"json": {"image_urls": ["https://r/late.png"]}, "hold": "round3"},
               {"json": {"image_urls": ["https://r/late.png"]}, "hold": "round4"}]},
  {"method": "POST", "path": "/api/v1/jobs/createTask",
   "replies": [{"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "round1"},
               {"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "round2"},
               {"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "round3"},
               {"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "round4"},
               {"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}, "hold": "lock"}]},
  {"method": "GET", "path": "/api/v1/jobs/recordInfo",
   "replies": [{"json": {"code": 200, "data": {"state": "success",
                         "resultJson": "{\"resultUrls\":[\"https://r/kie.png\"]}"}}}]}
]}
JSON
start_stand_in "$T/script.json"

# Ends the running application as <how> says and waits for its end; sets EXIT_CODE. With a hold
# name, the replies held under it are let go once the application has begun to close.
end_app() {  # end_app <TERM|INT|HUP|close> [hold name]
  local closing
  closing="$(log_count "the application is closing")"
  if [ "$1" = close ]; then
    ipc 'plugin:window|close' >/dev/null
  else
    kill "-$1" "$APP_PID"
  fi
  if [ -n "${2:-}" ]; then
    closing_or_ended() {
      log_count_reaches "$((closing + 1))" "the application is closing" || ! kill -0 "$APP_PID" 2>/dev/null
    }
    wait_until 60 closing_or_ended || fail "$1: the application did not begin to close"
    kill -0 "$APP_PID" 2>/dev/null || fail "$1: the application ended without waiting for its work"
    release_reply "$2"
  fi
  EXIT_CODE=0
  wait "$APP_PID" || EXIT_CODE=$?
  APP_PID=""
}

n=0
for how in TERM INT HUP close; do
  n=$((n + 1))
  start_app
  set_keys ppio kie
  ppio_job="$(submit ppio/gemini-3.1-flash)"
  # A kie submission is answered once the service has answered it: it is sent in the background.
  ipc submit_generate_image_job "$(request kie/nano-banana-2)" >"$T/kie-$how.json" &
  submitter=$!
  wait_until 30 mock_count_is "$CREATE_TASK" "$n" || fail "$how: the kie service was not asked"
  wait_until 30 mock_count_is "$PPIO_PATH" "$n" || fail "$how: the ppio service was not asked"
  end_app "$how" "round$n"
  expect_eq "$how: exit code" "0" "$EXIT_CODE"
  wait "$submitter" || fail "$how: the kie submission was not answered"
  kie_job="$(jq -r 'if .ok then .value else error(.error) end' "$T/kie-$how.json")" ||
    fail "$how: the kie submission failed: $(cat "$T/kie-$how.json")"

  start_app
  set_keys kie
  expect_eq "$how: the ppio image after the restart" '["succeeded","https://r/late.png"]' \
    "$(poll "$ppio_job" | jq -c '[.status, .result]')"
  expect_eq "$how: the kie task after the restart" '["succeeded","https://r/kie.png"]' \
    "$(poll_while 30 "$kie_job" running | jq -c '[.status, .result]')"
  stop_app
  expect_eq "$how: createTask requests" "$n" "$(mock_count "$CREATE_TASK")"
  expect_eq "$how: ppio requests" "$n" "$(mock_count "$PPIO_PATH")"
done
expect_eq "nothing was left unsettled" "0" "$(log_count "has settled:")"

# A save of 40 MB whose body is still arriving at the close is stored and answered; a command
# sent after the close is refused.
start_app
ipc_value upsert_project_record '{"record":{"id":"p1","name":"before","createdAt":1,"updatedAt":1,
  "nodeCount":0,"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}",
  "imagePoolJson":null}}' >/dev/null
python3 - "$T/save.json" <<'PY'
import json, sys
nodes = json.dumps([{"id": "n%d" % i, "text": "x" * 4000} for i in range(10000)])
record = {"id": "p1", "name": "after", "createdAt": 1, "updatedAt": 2, "nodeCount": 10000,
          "nodesJson": nodes, "edgesJson": "[]", "viewportJson": "{}", "historyJson": "{}",
          "imagePoolJson": None}
json.dump({"record": record}, open(sys.argv[1], "w"))
PY
# The body is streamed from a pipe: once the first 16 MB have been taken (more than the sockets
# between can hold, so the application has read the head and begun on the body), the window is
# closed, and only then is the rest sent.
mkfifo "$T/body"
curl -sS -X POST -T - -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  "$BASE/__ipc/upsert_project_record" <"$T/body" >"$T/save-reply.json" &
saver=$!
exec 5>"$T/body"
head -c 16777216 "$T/save.json" >&5
ipc 'plugin:window|close' >/dev/null
# The answer of a command sent now is kept and compared once the save has been answered, so that
# an end that does not wait for the save fails as that, not as a command left unanswered.
after_close="$(ipc_error list_project_summaries 2>&1 || true)"
# A write to a save that has ended unanswered fails with that save's check below.
tail -c +16777217 "$T/save.json" >&5 2>/dev/null || true
exec 5>&-
wait "$saver" || fail "the save's connection ended without an answer"
expect_eq "the save's answer" "true" "$(jq -c .ok "$T/save-reply.json")"
expect_eq "a command after the close" \
  "the application is closing and takes no new commands" "$after_close"
EXIT_CODE=0
wait "$APP_PID" || EXIT_CODE=$?
APP_PID=""
expect_eq "exit code after the save" "0" "$EXIT_CODE"
start_app
expect_eq "the save after a restart" '["after",10000]' \
  "$(ipc_value get_project_record '{"projectId":"p1"}' | jq -c '[.name, .nodeCount]')"
stop_app

# A kie task id that another program's write lock keeps from its row: the end does not wait for
# the lock past its bound. The other program holds the lock until it is ended, so the process ends
# while the lock is still held; the warning of what did not settle names the task.
start_app
set_keys kie
python3 "$(dirname "$0")/lib/hold_write_lock.py" "$APP_DATA/projects.db" submitting kie 600 \
  "$T/lock" &
LOCKER_PID=$!
ipc submit_generate_image_job "$(request kie/nano-banana-2)" >/dev/null 2>&1 &
submitter=$!
wait_until 30 test -e "$T/lock.locked" || fail "the other program did not take the lock"
wait_until 30 mock_count_is "$CREATE_TASK" 5 || fail "the kie service was not asked"
release_reply lock
job="$(sqlite3 "file:$APP_DATA/projects.db?mode=ro" \
  "SELECT job_id FROM ai_generation_jobs WHERE status = 'submitting'" 2>&1)" ||
  fail "the submitting job's id could not be read: $job"
[ -n "$job" ] || fail "no job is submitting while the lock is held"
wait_until 30 log_count_reaches 1 "cannot be stored yet" || fail "no write of the task id failed"
expect_eq "the first failed write names the task" "1" \
  "$(log_text | grep -F 'cannot be stored yet' | grep -cF 'provider task t1')"
end_app TERM
expect_eq "exit code with the lock held" "0" "$EXIT_CODE"
kill -0 "$LOCKER_PID" 2>/dev/null || fail "the lock was let go before the end"
[ ! -e "$T/lock.released" ] || fail "the end waited for the lock"
kill "$LOCKER_PID"
wait "$LOCKER_PID" 2>/dev/null || true
LOCKER_PID=""
wait "$submitter" 2>/dev/null || true
unsettled="$(log_text | grep -F ' WARN ' | grep -F 'has settled:' || true)"
[ "$(grep -c . <<<"$unsettled")" = 1 ] || fail "not one warning of what did not settle: $unsettled"
grep -qF 'provider task t1' <<<"$unsettled" || fail "the warning does not name the task: $unsettled"
grep -qF "$job" <<<"$unsettled" || fail "the warning does not name the job $job: $unsettled"
# The end waited its whole bound, and far less than the lock was held: from the record of the
# close to the last record the application wrote, by its own stamps. What follows the bound (the
# loop's end, the report of what did not settle, the last writes tried) may take up to three bounds
# more on a loaded machine; an end that waited for the lock, or a bound of minutes, fails.
span=$(($(last_record_ms) - $(last_record_ms "the application is closing")))
echo "the end with the lock held took $span ms"
[ "$span" -ge "$BOUND_MS" ] ||
  fail "the end came $span ms after the close, before its bound of $BOUND_MS ms"
[ "$span" -lt $((4 * BOUND_MS)) ] ||
  fail "the end came $span ms after the close, far past its bound of $BOUND_MS ms"
echo "ok"

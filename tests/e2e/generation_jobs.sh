# Generation jobs across restarts of the executable, with the mock service program standing in for
# kie and ppio: a kie job submitted in a run that is then killed with SIGKILL is polled by the next
# runs until it succeeds, with exactly one createTask; a ppio job whose run was killed while the
# service held its reply is answered "unknown" with the category "interrupted".
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
trap 'stop_stand_in; cleanup' EXIT

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/api/v1/jobs/createTask",
   "replies": [{"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}}]},
  {"method": "GET", "path": "/api/v1/jobs/recordInfo",
   "replies": [{"json": {"code": 200, "data": {"state": "generating"}}},
               {"json": {"code": 200, "data": {"state": "success",
                         "resultJson": "{\"resultUrls\":[\"https://r/1.png\"]}"}}}]},
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/p.png"]}, "delay_ms": 60000}]}
]}
JSON
start_stand_in "$T/script.json"
restart() { rm -f "$T/info.json"; start_app; }

# Run 1: submit both jobs, see the ppio job running, then die without any shutdown.
restart
set_keys kie ppio
kie_job="$(submit kie/nano-banana-2)"
ppio_job="$(submit ppio/gemini-3.1-flash)"
ppio_held() { [ "$(mock_count /v3/gemini-3.1-flash-image-text-to-image)" = 1 ]; }
wait_until 30 ppio_held || true
expect_eq "ppio request held by the service" "1" "$(mock_count /v3/gemini-3.1-flash-image-text-to-image)"
expect_eq "ppio in run 1" '"running"' "$(poll "$ppio_job" | jq -c .status)"
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
expect_eq "no poll of kie yet" "0" "$(mock_count /api/v1/jobs/recordInfo)"

# Run 2.
restart
set_keys kie ppio
expect_eq "kie in run 2" '["running","t1",1]' \
  "$(poll "$kie_job" | jq -c '[.status, .external_task_id, .submit_attempts]')"
expect_eq "ppio after the restart" \
  '["unknown","job interrupted by app restart; no safe recovery handle was persisted","interrupted"]' \
  "$(poll "$ppio_job" | jq -c '[.status, .error, .error_category]')"
stop_app

# Run 3.
restart
set_keys kie ppio
expect_eq "kie in run 3" '["succeeded","https://r/1.png"]' "$(poll "$kie_job" | jq -c '[.status, .result]')"
expect_eq "ppio stays unknown" '["unknown",null]' "$(poll "$ppio_job" | jq -c '[.status, .error_category]')"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"

expect_eq "createTask requests" "1" "$(mock_count /api/v1/jobs/createTask)"
expect_eq "ppio requests" "1" "$(mock_count /v3/gemini-3.1-flash-image-text-to-image)"
expect_eq "stored attempts" "1|1" \
  "$(sqlite3 "$APP_DATA/projects.db" 'SELECT group_concat(submit_attempts, "|") FROM ai_generation_jobs')"
echo "ok"

# Two instances of the application on one data folder (a user who opens it twice): a ppio job that
# the first runs is answered running by the second, never interrupted, and its image lands and is
# answered by both; once the first is killed while a job runs, the second marks that job unknown
# with the restart message. The service holds each reply until the check lets it go, so the steps
# are ordered by the stand-in's log and the instances' answers, however long each takes.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
FIRST_PID=""
trap 'stop_stand_in; if [ -n "$FIRST_PID" ]; then kill -KILL "$FIRST_PID" 2>/dev/null || true; fi
  cleanup' EXIT
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/first.png"]}, "hold": "first"},
               {"json": {"image_urls": ["https://r/never.png"]}, "hold": "never"}]}
]}
JSON
start_stand_in "$T/script.json"

# The first instance submits; its service holds the reply.
start_app
set_keys ppio
job="$(submit ppio/gemini-3.1-flash)"
wait_until 30 mock_count_is "$PPIO_PATH" 1 || fail "the service was not asked"
FIRST_PID="$APP_PID" FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
mv "$T/stderr" "$T/stderr.first"
on_first() { APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE" "$@"; }

# The second instance, on the same data folder, while the first's job runs.
start_app
expect_eq "the second's answer while the first runs the job" '["running",null,null]' \
  "$(poll "$job" | jq -c '[.status, .error, .error_category]')"
expect_eq "the stored job" "running|" \
  "$(sqlite3 "$APP_DATA/projects.db" "SELECT status || '|' || COALESCE(error, '') FROM ai_generation_jobs")"

release_reply first
record="$(on_first poll_while 60 "$job" running)"
expect_eq "the first's answer once the image is there" '["succeeded","https://r/first.png"]' \
  "$(jq -c '[.status, .result]' <<<"$record")"
expect_eq "the second's answer then" '["succeeded","https://r/first.png"]' \
  "$(poll "$job" | jq -c '[.status, .result]')"

# A job of the first that runs when the first is killed: nothing runs it any more.
lost="$(on_first submit ppio/gemini-3.1-flash)"
wait_until 30 mock_count_is "$PPIO_PATH" 2 || fail "the service was not asked again"
expect_eq "the second's answer while the first lives" '"running"' "$(poll "$lost" | jq -c .status)"
kill -KILL "$FIRST_PID"
wait "$FIRST_PID" 2>/dev/null || true
FIRST_PID=""
expect_eq "the second's answer once the first is gone" \
  '["unknown","job interrupted by app restart; no safe recovery handle was persisted","interrupted"]' \
  "$(poll "$lost" | jq -c '[.status, .error, .error_category]')"
expect_eq "lock files left" "" "$(ls -A "$APP_DATA/running-generation-jobs" 2>/dev/null)"

expect_eq "outcomes not stored" "0" \
  "$({ log_text; cat "$T/stderr.first"; } |
    grep -cE "Failed to update non-resumable generation job|The status rules refuse the outcome" || true)"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

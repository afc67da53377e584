# Two instances of the application on one data folder whose folder of running jobs' lock files
# cannot be used (a file, a link to another folder, a read-only bind mount in its place): a job
# whose lock file cannot be made is refused before its service is asked, so that the other
# instance never takes a live job for interrupted, and nothing is made or removed in the link's
# target, even for a poll of an id named like a file there. A FIFO under a job's id never holds a
# poll. An outcome that the status rules refuse, because the other instance's page canceled the
# job while its service worked, is logged at warn with the job id and the image.
source "$(dirname "$0")/lib/mount_namespace.bash"
run_in_mount_namespace "the read-only lock folder check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/generation_stand_in.bash"
FIRST_PID=""
LOCKS=""
trap 'stop_stand_in; if [ -n "$FIRST_PID" ]; then kill -KILL "$FIRST_PID" 2>/dev/null || true; fi
  if [ -n "$LOCKS" ]; then umount "$LOCKS" 2>/dev/null || true; fi; cleanup' EXIT
PPIO_PATH=/v3/gemini-3.1-flash-image-text-to-image
CREATE_TASK=/api/v1/jobs/createTask

cat >"$T/script.json" <<'JSON'
{"routes": [
  {"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
   "replies": [{"json": {"image_urls": ["https://r/canceled.png"]}, "hold": "canceled"}]},
  {"method": "POST", "path": "/api/v1/jobs/createTask",
   "replies": [{"json": {"code": 200, "msg": "ok", "data": {"taskId": "t1"}}}]},
  {"method": "GET", "path": "/api/v1/jobs/recordInfo",
   "replies": [{"json": {"code": 200, "data": {"state": "success",
                         "resultJson": "{\"resultUrls\":[\"https://r/kie-canceled.png\"]}"}}}]}
]}
JSON
start_stand_in "$T/script.json"

start_app
set_keys ppio kie
ipc_value list_generation_jobs >/dev/null
FIRST_PID="$APP_PID" FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
mv "$T/stderr" "$T/stderr.first"
on_first() { APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE" "$@"; }
start_app
LOCKS="$APP_DATA/running-generation-jobs"

# <what>: a submission of each kind on the first is refused with the reason, its service is not
# asked, and the second finds no job.
expect_refused() {
  local model reply
  for model in ppio/gemini-3.1-flash kie/nano-banana-2; do
    reply="$(on_first ipc submit_generate_image_job "$(request "$model")")"
    expect_eq "$1: $model submitted" "false" "$(jq .ok <<<"$reply")"
    jq -r .error <<<"$reply" | grep -F "its lock file, which shows other instances" >/dev/null ||
      fail "$1: $model refused for another reason: $(jq -r .error <<<"$reply")"
  done
  expect_eq "$1: services asked" "0 0" "$(mock_count "$PPIO_PATH") $(mock_count "$CREATE_TASK")"
  expect_eq "$1: jobs the second finds" "[]" "$(ipc_value list_generation_jobs)"
}
id_named_like_a_job="0b6e3a52-5c1f-4d2a-9e47-2f8d1c3b9a01"

# A file in the folder's place.
rm -rf "$LOCKS"
echo "not a folder" >"$LOCKS"
expect_refused "a file"

# A link to another folder: refused as the file is, and the other folder is left as it is.
rm -f "$LOCKS"
mkdir "$T/elsewhere"
echo "the user's" >"$T/elsewhere/$id_named_like_a_job"
ln -s "$T/elsewhere" "$LOCKS"
expect_eq "a poll through the link" '"not_found"' \
  "$(poll "$id_named_like_a_job" | jq -c .status)"
expect_eq "the other folder after the poll" "$id_named_like_a_job" "$(ls -A "$T/elsewhere")"
expect_refused "a link"
expect_eq "the other folder after the submissions" "$id_named_like_a_job" "$(ls -A "$T/elsewhere")"

# A read-only bind mount of a folder in its place.
rm -f "$LOCKS"
mkdir -m 700 "$LOCKS"
mount --bind "$LOCKS" "$LOCKS"
mount -o remount,bind,ro "$LOCKS"
expect_refused "a read-only folder"
umount "$LOCKS"

# A FIFO under a job's id: the poll answers (it would wait for a writer for ever if the FIFO were
# opened as a lock file is) and leaves the FIFO be.
mkfifo "$LOCKS/$id_named_like_a_job"
reply="$(curl -sS --max-time 60 -X POST -H "Authorization: Bearer $TOKEN" \
  -H 'Content-Type: application/json' --data-binary "{\"jobId\":\"$id_named_like_a_job\"}" \
  "$BASE/__ipc/get_generate_image_job")" || fail "the poll of an id whose lock entry is a FIFO did not answer"
expect_eq "the poll of the FIFO's id" '"not_found"' "$(jq -c .value.status <<<"$reply")"
[ -p "$LOCKS/$id_named_like_a_job" ] || fail "the FIFO was removed"

# With the folder usable, jobs of the first that the second's page cancels while the service
# works: their images are refused by the status rules, each in a warning that names the job and
# the image. A ppio job's task stores its outcome itself; a kie job's is stored by a poll.
refused_warning() {  # refused_warning <job id> <image>
  log_text | grep -F " WARN" | grep -F "$1" | grep -F "$2" |
    grep -qF "terminal generation job cannot transition from canceled to succeeded"
}
kie_job="$(on_first submit kie/nano-banana-2)"
ipc_value update_generation_job_record "{\"request\":{\"jobId\":\"$kie_job\",\"status\":\"canceled\"}}" >/dev/null
expect_eq "the first's poll of the canceled kie job" \
  "terminal generation job cannot transition from canceled to succeeded" \
  "$(on_first ipc_error get_generate_image_job "{\"jobId\":\"$kie_job\"}")"
wait_until 30 refused_warning "$kie_job" https://r/kie-canceled.png ||
  fail "no warning with the kie job and its refused image"

job="$(on_first submit ppio/gemini-3.1-flash)"
wait_until 30 mock_count_is "$PPIO_PATH" 1 || fail "the service was not asked"
expect_eq "the second's answer while the first runs the job" '"running"' "$(poll "$job" | jq -c .status)"
ipc_value update_generation_job_record "{\"request\":{\"jobId\":\"$job\",\"status\":\"canceled\"}}" >/dev/null
release_reply canceled
wait_until 30 refused_warning "$job" https://r/canceled.png ||
  fail "no warning with the ppio job and its refused image"
expect_eq "the job as stored" '"canceled"' \
  "$(ipc_value get_generation_job_record "{\"jobId\":\"$job\"}" | jq -c .status)"
wait_until 30 test ! -e "$LOCKS/$job" || fail "the job's lock file stayed after its end"
expect_eq "lock files left" "$id_named_like_a_job" "$(ls -A "$LOCKS")"

stop_app
expect_eq "the second's exit code" "0" "$EXIT_CODE"
APP_PID="$FIRST_PID"
FIRST_PID=""
stop_app
expect_eq "the first's exit code" "0" "$EXIT_CODE"
echo "ok"

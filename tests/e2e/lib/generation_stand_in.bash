# The image services of the generation checks: the mock service program on loopback with the
# routes of a script file, every service of the application pointed at it, and the commands that
# submit and poll jobs. Source it after lib/headless.bash.
#
#   start_stand_in "$T/script.json"; start_app; set_keys kie ppio; job="$(submit ppio/gemini-3.1-flash)"
MOCK="${VELMORA_BUILD_DIR:?}/tests/mock_http_server"
[ -x "$MOCK" ] || fail "the mock service program is missing: $MOCK"
MOCK_PID=""

# Starts the stand-in with <script file> and points kie, ppio and the uploads at it. It is ended
# by its id on every way out (the caller's EXIT trap runs stop_stand_in, then cleanup).
start_stand_in() {  # start_stand_in <script file>
  "$MOCK" --script "$1" --port-file "$T/mock.port" --log "$T/mock.log" >/dev/null 2>&1 &
  MOCK_PID=$!
  wait_until 60 test -s "$T/mock.port" || fail "the mock service did not start"
  MOCK_ORIGIN="http://127.0.0.1:$(tr -d '\n' <"$T/mock.port")"
  export VELMORA_KIE_BASE_URL="$MOCK_ORIGIN" VELMORA_KIE_UPLOAD_BASE_URL="$MOCK_ORIGIN"
  export VELMORA_PPIO_BASE_URL="$MOCK_ORIGIN" NO_PROXY="127.0.0.1,localhost" no_proxy="127.0.0.1,localhost"
}
stop_stand_in() {
  if [ -n "$MOCK_PID" ]; then kill -TERM "$MOCK_PID" 2>/dev/null || true; fi
  MOCK_PID=""
}

# Lets the replies scripted with "hold": <name> go.
release_reply() {  # release_reply <name>
  curl -sSf -X POST --data-binary "{\"hold\":\"$1\"}" "$MOCK_ORIGIN/__mock/release" >/dev/null ||
    fail "the stand-in did not take the release of $1"
}

# How many requests the stand-in has received for <path>.
mock_count() { touch "$T/mock.log"; jq -s --arg p "$1" '[.[] | select(.path == $p)] | length' "$T/mock.log"; }
mock_count_is() { [ "$(mock_count "$1")" = "$2" ]; }  # mock_count_is <path> <n>

set_keys() {  # set_keys <provider...>
  for provider in "$@"; do
    ipc_value set_api_key "{\"provider\":\"$provider\",\"apiKey\":\"K\"}" >/dev/null
  done
}
request() { echo "{\"request\":{\"prompt\":\"p\",\"model\":\"$1\",\"size\":\"1K\",\"aspect_ratio\":\"1:1\"}}"; }
submit() {  # submit <model>: the job id
  local reply
  reply="$(ipc submit_generate_image_job "$(request "$1")")"
  jq -e .ok <<<"$reply" >/dev/null || fail "submitting a $1 job: $(jq -c .error <<<"$reply")"
  jq -r .value <<<"$reply"
}
poll() { ipc_value get_generate_image_job "{\"jobId\":\"$1\"}"; }              # poll <job id>: the record

# Whether the application has tried to store the outcome of <job id> and failed (whatever it then
# does with it: it writes again, or it gives up).
outcome_write_failed() {  # outcome_write_failed <job id>
  [ "$(log_count "generation job $1 cannot be stored yet")" -ge 1 ] ||
    [ "$(log_count "Failed to update non-resumable generation job")" -ge 1 ]
}

# Polls <job id> until its status is no longer <status> or <seconds> have passed; prints the last
# record.
poll_while() {  # poll_while <seconds> <job id> <status>
  local record deadline=$((SECONDS + $1))
  while :; do
    record="$(poll "$2")"
    [ "$(jq -r .status <<<"$record")" != "$3" ] || [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.2
  done
  printf '%s' "$record"
}

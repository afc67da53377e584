# Shared steps of the end-to-end checks: a fresh user folder, the executable started as the headless
# shell, commands posted to it, and the log records read back.
#
#   source "$(dirname "$0")/lib/headless.bash"; start_app; ipc frontend_ready '{}'
# Under pipefail a `grep -q` that stops at its first match can end the pipe's writer with SIGPIPE
# and so fail the pipeline it matched: a pipe into a check reads its input whole (grep ... >/dev/null).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/skip.bash"

BIN="${1:?usage: $0 <path to quillmoor>}"
T="$(mktemp -d)"
mkdir -p "$T/home" "$T/temp"
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config"
export XDG_CACHE_HOME="$T/cache" TMPDIR="$T/temp"
APP_DATA="$XDG_DATA_HOME/com.brannock.quillmoor-canvas"
APP_PID=""
STREAM_PID=""

cleanup() {
  if [ -n "$STREAM_PID" ]; then kill "$STREAM_PID" 2>/dev/null || true; fi
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then kill -KILL "$APP_PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- log ---" >&2
  log_text >&2 || true
  exit 1
}

expect_eq() {  # expect_eq <what> <expected> <actual>
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# The log is read in the order the application wrote it, never in the order a folder lists its
# files: each start first notes how far every log file has grown (mark_log_start), and what each
# start wrote follows what the one before it wrote. Within a start the daily files come in the
# order of their dates: a run's clock, however far off, moves forward, so across midnight it
# writes the earlier day first. A file removed and made again since a mark (known by its inode,
# which a new file may reuse, its first 32 bytes, longer than a first record's time stamp, and
# its size) counts from its beginning.
LOG_MARKS="$T/log-marks"
log_file_state() {  # one line per log file: inode, size, a sum of its first 32 bytes (or -), path
  local inode size path sum
  find "$T" -name 'storyboard.log*' -type f -printf '%i %s %p\n' 2>/dev/null | LC_ALL=C sort -k 3 |
    while read -r inode size path; do
      sum=-
      [ "$size" -lt 32 ] || sum="$(head -c 32 "$path" 2>/dev/null | cksum | tr -d ' ')"
      echo "$inode $size $sum $path"
    done
}
mark_log_start() {
  mkdir -p "$LOG_MARKS"
  log_file_state >"$LOG_MARKS/$(printf '%06d' "$(log_start_count)")"
}
log_start_count() { find "$LOG_MARKS" -type f 2>/dev/null | wc -l; }
# What the starts from <first> on wrote, one start after the other: log_since_start <first>.
# Starts count from 0 and -1 is what the log files held before the first one; each start's part
# of a file runs from the size its mark noted to the size the next start's mark noted.
log_since_start() {
  local args=() j=0 mark from to file
  while read -r mark; do
    args+=("j=$j" "$mark")
    j=$((j + 1))
  done < <(find "$LOG_MARKS" -type f 2>/dev/null | LC_ALL=C sort)
  log_file_state | awk -v first="$1" -v count="$j" '
    { inode = $1; size = $2 + 0; sum = $3; path = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", path) }
    j != "now" { mark_inode[j, path] = inode; mark_size[j, path] = size; mark_sum[j, path] = sum; next }
    { order[++files] = path; now_inode[path] = inode; now_size[path] = size; now_sum[path] = sum }
    function grown(path, at) {  # its size at mark <at> if it is still the same file, else 0
      if (at >= count) return now_size[path]
      if (at < 0 || !((at, path) in mark_inode)) return 0
      if (mark_inode[at, path] != now_inode[path] || mark_size[at, path] > now_size[path]) return 0
      if (mark_sum[at, path] != "-" && mark_sum[at, path] != now_sum[path]) return 0
      return mark_size[at, path]
    }
    END {
      for (i = first; i < count; i++)
        for (f = 1; f <= files; f++) {
          from = grown(order[f], i)
          to = grown(order[f], i + 1)
          if (to > from) print from, to, order[f]
        }
    }' "${args[@]}" j=now - |
    while read -r from to file; do
      tail -c "+$((from + 1))" "$file" 2>/dev/null | head -c "$((to - from))" || true
    done
}
# Everything the application logged: standard error of the last start and the daily log files.
log_text() {
  cat "$T/stderr" 2>/dev/null || true
  log_since_start -1
}
# What the last start logged: its standard error and what reached the log files since it began.
run_log_text() {
  cat "$T/stderr" 2>/dev/null || true
  log_since_start "$(($(log_start_count) - 1))"
}

log_count() {  # log_count <fixed text>: how many records contain it
  log_text | grep -cF -- "$1" || true
}

# The log file is written by a thread of its own, so a record can land a moment after the answer
# of the command that made it: a count that the commands so far must have reached is awaited on a
# deadline first, and then compared, so that a record too many still fails.
expect_log_count() {  # expect_log_count <what> <expected> <fixed text>
  local want="$2" text="$3"
  wait_until 30 log_count_reaches "$want" "$text" || true
  expect_eq "$1" "$want" "$(log_count "$text")"
}
log_count_reaches() { [ "$(log_count "$2")" -ge "$1" ]; }

# The time of the last record of the last start that contains <fixed text>, in milliseconds since
# the epoch, as the application stamped it. Timed checks measure from the application's own
# moments (its first record is "Velmora starting..."), so that a slow start shifts the check, not
# the verdict.
run_log_count_reaches() { [ "$(run_log_text | grep -cF -- "$2" || true)" -ge "$1" ]; }
record_ms() {  # record_ms <fixed text>
  local stamp
  wait_until 30 run_log_count_reaches 1 "$1" || true
  stamp="$(run_log_text | grep -F -- "$1" | tail -n 1 |
    grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z' | head -n 1)"
  [ -n "$stamp" ] || fail "no record containing: $1"
  echo $(($(date -d "$stamp" +%s%N) / 1000000))
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The started application's peak memory so far (VmHWM), in KiB.
app_peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$APP_PID/status"; }
# Lowers that peak to what the application holds now, so that the next request's peak is its own.
reset_app_peak() { echo 5 >"/proc/$APP_PID/clear_refs"; }

# Runs <command> until it succeeds or <seconds> have passed, and answers as its last run did. The
# wait is a deadline on the clock rather than a number of tries, so a loaded machine, on which each
# try takes longer, gets the same time.
wait_until() {  # wait_until <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Takes on a loopback peer just started in the background (its pid is `$!`), which writes the
# port it listens on to $T/peer.port: ends it by its pid on exit, waits for the port and sets
# ORIGIN to the peer's address, with loopback kept out of any proxy.
watch_peer() {  # watch_peer <pid>
  PEER_PID="$1"
  trap 'kill "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; cleanup' EXIT
  wait_until 60 test -s "$T/peer.port" || fail "the peer did not start"
  ORIGIN="http://127.0.0.1:$(cat "$T/peer.port")"
  export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
}

# Starts the headless shell and waits for its information file. Arguments, when given, are a
# command that starts it instead of this shell, such as `env -i PATH=/usr/bin:/bin HOME=...`.
start_app() {
  rm -f "$T/info.json"
  mark_log_start
  "$@" env VELMORA_SHELL=headless VELMORA_HEADLESS_INFO="$T/info.json" "$BIN" >"$T/stdout" 2>"$T/stderr" &
  APP_PID=$!
  started() {
    [ -s "$T/info.json" ] && return 0
    kill -0 "$APP_PID" 2>/dev/null || fail "the application ended at start-up"
    return 1
  }
  wait_until 60 started || fail "no information file after 60 s"
  PORT="$(jq -r .port "$T/info.json")"
  TOKEN="$(jq -r .token "$T/info.json")"
  BASE="http://127.0.0.1:$PORT"
}

# Posts a command; prints the reply object {"ok":...,"value"|"error":...}.
ipc() {  # ipc <command> [json]
  curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data-binary "${2:-{\}}" "$BASE/__ipc/$(jq -rn --arg c "$1" '$c|@uri')"
}
ipc_value() { ipc "$@" | jq -c 'if .ok then .value else error("command failed: " + (.error|tostring)) end'; }
ipc_error() { ipc "$@" | jq -r 'if .ok then error("command succeeded") else .error end'; }

get() {  # get <path> [curl options...]
  local path="$1"
  shift
  curl -sS -H "Authorization: Bearer $TOKEN" "$@" "$BASE$path"
}

uri() { jq -rn --arg p "$1" '$p|@uri'; }

# Follows the event stream into $T/events for at most <seconds> and waits until it is open; the
# reader is ended by its id on every way out.
open_event_stream() {  # open_event_stream <seconds>
  curl -sN -H "Authorization: Bearer $TOKEN" --max-time "$1" "$BASE/__events" >"$T/events" &
  STREAM_PID=$!
  wait_until 60 grep -q '^: stream open' "$T/events" || fail "the event stream did not open"
}
# The stand-in Codex (CLI and app-server) first on PATH, signed in with a stand-in credential; it
# records what it was asked in $HOME/stand-in.
install_codex_stand_in() {
  mkdir -p "$T/bin" "$HOME/stand-in" "$HOME/.codex"
  for name in codex codex_app_server.mjs stand_in_record.sh; do
    cp "$VELMORA_SOURCE_DIR/tests/fixtures/bin/$name" "$T/bin/"
  done
  export PATH="$T/bin:$PATH"
  echo '{"tokens":"stand-in"}' >"$HOME/.codex/auth.json"
}

# The external agent events the stream has received so far, one payload per line.
agent_events() { sed -n 's/^data: //p' "$T/events" | jq -c 'select(.event == "external-agent-event") | .payload'; }
wait_for_event() {  # wait_for_event <jq filter> [seconds, 30]: prints the first matching agent event
  local found="" deadline=$((SECONDS + ${2:-30}))
  while :; do
    found="$(agent_events | jq -c "select($1)" | head -n 1)"
    [ -n "$found" ] || [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no event matching $1; events: $(agent_events)"
  printf '%s' "$found"
}
close_event_stream() {
  kill "$STREAM_PID" 2>/dev/null || true
  wait "$STREAM_PID" 2>/dev/null || true
  STREAM_PID=""
}

# Sends SIGTERM, waits for the end and sets EXIT_CODE (not in a subshell: only this shell can wait).
stop_app() {
  kill -TERM "$APP_PID"
  EXIT_CODE=0
  wait "$APP_PID" || EXIT_CODE=$?
  APP_PID=""
}

#!/usr/bin/env bash
# The executable's diagnostic log: the daily file and its first line, the filter variable, the
# standard-error fallback, the temporary-folder candidate and two runs sharing one file.
set -euo pipefail
bin="$1"
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
# The application's clock (the real libfaketime) stands at noon of a day of its own, so that no
# run writes into the next day's file, whenever the check runs.
FAKETIME_LIB="$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketimeMT\.so\.1$' | head -n 1 || true)"
[ -n "$FAKETIME_LIB" ] || { echo "FAIL: libfaketime is not installed (scripts/setup installs faketime)" >&2; exit 1; }
today=2026-06-15
uid="$(id -u)"
fail() { echo "FAIL: $*" >&2; exit 1; }

# How many start records have reached the log files and standard error below $1.
starts() {
  cat "$1"/state/velmora/logs/storyboard.log.* "$1"/temp/velmora-*/logs/* "$1/stderr" 2>/dev/null |
    grep -c 'Velmora starting' || true
}

# Starts the application with its per-user folders below $root, waits until it has written its
# start record (or has ended), then ends it. Standard error goes to $root/stderr.
run_app() {
  local root="$1"; shift
  mkdir -p "$root/temp"
  local before
  before="$(starts "$root")"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$root" XDG_STATE_HOME="$root/state" XDG_DATA_HOME="$root/data" \
    TMPDIR="$root/temp" VELMORA_SHELL=headless TZ=UTC LD_PRELOAD="$FAKETIME_LIB" FAKETIME="@$today 12:00:00" \
    FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 "$@" "$bin" >"$root/stdout" 2>>"$root/stderr" &
  local pid=$!
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(starts "$root")" -gt "$before" ] && break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

first_line='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO velmora_lib: Velmora starting\.\.\.$'

# A run writes today's file in the state folder; its first line is the start record.
run_app "$t/a"
log="$t/a/state/velmora/logs/storyboard.log.$today"
[ -f "$log" ] || fail "no log file $log"
head -n1 "$log" | grep -Eq "$first_line" || fail "first line: $(head -n1 "$log")"
[ "$(stat -c %a "$log")" = 600 ] || fail "log file mode $(stat -c %a "$log")"
[ "$(stat -c %a "$t/a/state/velmora/logs")" = 700 ] || fail "log folder mode"
grep -q $'\x1b' "$log" && fail "colour escapes in the file"

# A second run appends to the same file.
run_app "$t/a"
[ "$(grep -c 'Velmora starting\.\.\.$' "$log")" = 2 ] || fail "second run did not append"

# The filter variable: warn leaves out the info records.
run_app "$t/b" VELMORA_LOG=warn
[ -f "$t/b/state/velmora/logs/storyboard.log.$today" ] || fail "no log file with VELMORA_LOG=warn"
grep -q ' INFO ' "$t/b/state/velmora/logs/storyboard.log.$today" && fail "info record despite VELMORA_LOG=warn"

# A folder in place of today's file: one line on standard error, then the records there.
mkdir -p "$t/c/state/velmora/logs/storyboard.log.$today"
run_app "$t/c" NO_COLOR=1
head -n1 "$t/c/stderr" | grep '^file logging is unavailable; using stderr diagnostics: ' >/dev/null ||
  fail "stderr: $(head -n1 "$t/c/stderr")"
sed -n 2p "$t/c/stderr" | grep -Eq "$first_line" || fail "stderr record: $(sed -n 2p "$t/c/stderr")"

# The state folder cannot be created: the per-user temporary folder takes the log, silently.
mkdir -p "$t/d"
touch "$t/d/state"
run_app "$t/d"
tlog="$t/d/temp/velmora-$uid/logs/storyboard.log.$today"
head -n1 "$tlog" | grep -Eq "$first_line" || fail "temporary candidate not used"
[ "$(stat -c %a "$t/d/temp/velmora-$uid")" = 700 ] || fail "temporary folder mode"
grep -q 'file logging' "$t/d/stderr" && fail "message although no folder failed to open"

echo "1 passed, 0 failed"

# An end signal that comes while the application is still starting (a session manager ending the
# session as it starts, a terminal closed at once) ends it as cleanly as a later one: exit code 0
# and the close in the log, once for each start. The headless shell, and the window under Xvfb
# where this build has one. The programs the application starts never inherit the hold it keeps on
# those signals while it starts: a Dreamina stand-in sees no blocked signal.
source "$(dirname "$0")/lib/headless.bash"
XVFB_PID=""
WINDOW_RUN=""
finish() {
  local code=$?
  if [ -n "$WINDOW_RUN" ]; then end_marked_processes "$XVFB_PID" || code=1; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  cleanup
  exit "$code"
}
trap finish EXIT

LOGS="$XDG_STATE_HOME/velmora/logs"
# The log of one start only.
fresh_log() {
  rm -rf "$LOGS"
  : >"$T/stderr"
}

# Waits until the application has opened its log, the first step of its start-up, looking with
# the shell's own means only (no program started per look, so that the look is as close as it can
# be); sends <signal> <delay> seconds after that and waits for the end. The application is
# $APP_PID; the process waited for is $RUNNER_PID, the application itself or what runs it. Sets
# EXIT_CODE.
signal_after_the_log_opens() {  # signal_after_the_log_opens <label> <signal> <delay>
  local deadline=$((SECONDS + 60))
  until compgen -G "$LOGS/storyboard.log*" >/dev/null; do
    kill -0 "$APP_PID" 2>/dev/null || fail "$1: the application ended before it opened its log"
    [ "$SECONDS" -lt "$deadline" ] || fail "$1: no log within 60 s"
  done
  [ "$3" = 0 ] || sleep "$3"
  kill "-$2" "$APP_PID"
  EXIT_CODE=0
  wait "$RUNNER_PID" || EXIT_CODE=$?
  APP_PID=""
}

# <signal> <seconds after the log opened>; none of these waits for a moment of the start-up, so
# some land before the shell's loop runs, some (on a slow machine) after: every one ends cleanly.
MOMENTS=("TERM 0" "TERM 0.01" "TERM 0.05" "TERM 0.1" "INT 0" "HUP 0")

# Starts the application with <start command> once for each moment. With PID_FILE set, the
# command is a runner that writes the application's pid there before it becomes the application.
check_moments() {  # check_moments <shell> <start command...>
  local shell="$1" signal delay label
  shift
  for moment in "${MOMENTS[@]}"; do
    read -r signal delay <<<"$moment"
    label="$shell, SIG$signal ${delay} s after the log opened"
    fresh_log
    [ -z "${PID_FILE:-}" ] || rm -f "$PID_FILE"
    "$@" >"$T/stdout" 2>"$T/stderr" &
    RUNNER_PID=$!
    APP_PID=$RUNNER_PID
    if [ -n "${PID_FILE:-}" ]; then
      wait_until 60 test -s "$PID_FILE" || fail "$label: the application did not start"
      APP_PID="$(cat "$PID_FILE")"
    fi
    signal_after_the_log_opens "$label" "$signal" "$delay"
    expect_eq "$label: exit code" "0" "$EXIT_CODE"
    expect_log_count "$label: the close is logged" 1 "the application is closing"
  done
}

# The headless shell.
check_moments headless env VELMORA_SHELL=headless VELMORA_HEADLESS_INFO="$T/info.json" "$BIN"

# A program the application starts (the Dreamina tool here, from a command's worker thread, which
# holds the end signals blocked) has no signal blocked. The stand-in is not a shell script: dash
# clears its signal mask as it starts, which would hide one that it inherited.
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
mkdir -p "$T/bin"
cat >"$T/bin/dreamina" <<PY
#!/usr/bin/env python3
with open("/proc/self/status") as status, open("$T/dreamina-signals", "w") as out:
    out.write("".join(line for line in status if line.startswith("SigBlk:")))
print('{"submit_id":"sub-1","gen_status":"querying"}')
PY
chmod +x "$T/bin/dreamina"
PATH="$T/bin:$PATH" start_app
ipc_value dreamina_text2image '{"prompt":"a cat"}' >/dev/null
expect_eq "the Dreamina tool's blocked signals" "$(printf 'SigBlk:\t0000000000000000')" \
  "$(cat "$T/dreamina-signals")"
stop_app
expect_eq "exit code after the Dreamina run" "0" "$EXIT_CODE"

# The window under Xvfb, on a display and a session bus of its own.
if ldd "$BIN" | grep libwebkit2gtk >/dev/null && command -v Xvfb >/dev/null &&
  command -v dbus-run-session >/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  source "$(dirname "$0")/lib/run_mark.bash"
  mark_run
  WINDOW_RUN=1
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
  XVFB_PID=$!
  wait_until 60 test -s "$T/display" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$T/display")"
  # The signal goes to the application itself, not to the bus's runner, which ends as it ends.
  PID_FILE="$T/app.pid"
  check_moments window env -u VELMORA_SHELL dbus-run-session -- \
    sh -c 'echo $$ >"$1"; exec "$2"' sh "$PID_FILE" "$BIN"
else
  echo "the window is not checked: this build has no window backend, or Xvfb is missing"
fi
echo "ok"

# Runs the window tests (the program given) on a display of their own, with a fresh user folder
# and a session bus of their own. Whatever the run started and still runs once it is over (a bus
# daemon, the accessibility bus) fails the run and is ended by its id.
set -euo pipefail
TESTS="${1:?usage: $0 <path to a window test program>}"
for tool in Xvfb dbus-run-session; do command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }; done
source "$(dirname "$0")/../e2e/lib/run_mark.bash"
mark_run
T="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  local code=$?
  # Looked for while the display still runs: what ends only with it has outlived the test.
  end_marked_processes $XVFB_PID || code=1
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$T"
  exit "$code"
}
trap cleanup EXIT
mkdir -p "$T/home" "$T/temp"
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config"
export XDG_CACHE_HOME="$T/cache" TMPDIR="$T/temp"
# WebKitGTK in a container as root: no sandbox, no GPU compositing, no accessibility bus.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unset VELMORA_SHELL

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 1 50); do [ -s "$T/display" ] && break; sleep 0.1; done
[ -s "$T/display" ] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$T/display")"
# Without a bus of its own the window's libraries start one (dbus-launch) that outlives the run.
# A program that fails after its tests have passed (its exit, or a signal on its way out) says so.
status=0
dbus-run-session -- "$TESTS" || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: $(basename "$TESTS") ended with status $status" >&2
  exit "$status"
fi

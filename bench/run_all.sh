#!/usr/bin/env bash
# Runs every benchmark from the build folder (build/, or $BUILD_DIR) and ends with one line per
# benchmark: its ratio and its target. The window's bridge runs on an Xvfb display of its own with
# a fresh user folder; everything this script starts is ended by its id.
#
#   bench/run_all.sh [--loaded]
#
# --loaded keeps every core busy (one busy loop per core) while the benchmarks run,
# for the figures of a loaded machine.
set -uo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD_DIR:-build}/bench"
T="$(mktemp -d)"
XVFB_PID=""
LOAD_PIDS=()
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; fi
  for pid in "${LOAD_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
summary=()

if [ "${1:-}" = "--loaded" ]; then
  for _ in $(seq 1 "$(nproc)"); do
    bash -c 'while :; do :; done' &
    LOAD_PIDS+=($!)
  done
  echo "(loaded: ${#LOAD_PIDS[@]} busy loops)"
fi

# Runs one benchmark, shows its output and keeps its last line for the summary.
run() {
  local name="$1"
  shift
  echo "== $name"
  if "$@" >"$T/out" 2>"$T/err"; then
    cat "$T/out"
    summary+=("$(tail -n 1 "$T/out")")
  else
    cat "$T/out" "$T/err"
    summary+=("$name: failed")
  fi
}

run headless_roundtrip "$bin/bench_headless_roundtrip"
run project_store "$bin/bench_project_store"
run bundle_export "$bin/bench_bundle_export"
run bundle_import "$bin/bench_bundle_import"
run tls_reconnect "$bin/bench_tls_reconnect"
run json_refusal "$bin/bench_json_refusal"

if [ -x "$bin/bench_window_bridge" ] && command -v Xvfb >/dev/null; then
  mkdir -p "$T/home" "$T/temp"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 1 50); do [ -s "$T/display" ] && break; sleep 0.1; done
  run window_bridge env -u VELMORA_SHELL DISPLAY=":$(cat "$T/display")" HOME="$T/home" XDG_DATA_HOME="$T/data" \
    XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache" \
    TMPDIR="$T/temp" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    NO_AT_BRIDGE=1 "$bin/bench_window_bridge"
  run window_byte_argument env -u VELMORA_SHELL DISPLAY=":$(cat "$T/display")" HOME="$T/home" XDG_DATA_HOME="$T/data" \
    XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache" \
    TMPDIR="$T/temp" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    NO_AT_BRIDGE=1 "$bin/bench_window_byte_argument"
  kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; XVFB_PID=""
else
  summary+=("window bridge: not run (no window backend in this build, or no Xvfb)")
fi

run prepare_node_image "$bin/bench_prepare_node_image"
if [ -x "$bin/bench_diagnostic_log_read" ]; then
  run diagnostic_log_read "$bin/bench_diagnostic_log_read" --benchmark_filter=ReadFullWindow
  summary[-1]="diagnostic log read: no ratio, an absolute time (no target set): ${summary[-1]}"
fi

# A line that names a target ("target <= T", "target at most T") misses it when its figure, the
# first number on the line, is above T; a benchmark that failed or missed a bound misses as well.
echo
echo "== summary"
missed=0
for line in "${summary[@]}"; do
  if verdict="$(awk '
      /: failed$/ || /missed its bound/ { print "missed"; exit }
      match($0, /\(target (<=|at most) [0-9.]+/) {
        split(substr($0, RSTART, RLENGTH), words, " "); target = words[length(words)]
        match($0, /[0-9]+(\.[0-9]+)?/); figure = substr($0, RSTART, RLENGTH)
        if (figure + 0 > target + 0) print "missed"
      }' <<<"$line")" && [ "$verdict" = missed ]; then
    line="$line: TARGET MISSED"
    missed=$((missed + 1))
  fi
  printf '%s\n' "$line"
done
echo "targets missed: $missed"

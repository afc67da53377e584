# The real window under Xvfb: it appears centred at 1280x800 showing the stand-in page, cannot be
# made smaller than 960x600, and closing it with the page's own close button ends the process
# with exit code 0. A screenshot of the run is kept in the build folder.
source "$(dirname "$0")/lib/headless.bash"
ldd "$BIN" | grep libwebkit2gtk >/dev/null || skip "this build has no window backend"
for tool in Xvfb dbus-run-session xdotool xwininfo import convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
SHOT="${VELMORA_BUILD_DIR:-$T}/window-smoke.png"
# WebKitGTK in a container as root: no sandbox, no GPU compositing, no accessibility bus.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1

# A display of our own for this check; whatever the run started and still runs once the window
# has closed (a bus daemon, the accessibility bus) fails the check and is ended by its id.
source "$(dirname "$0")/lib/run_mark.bash"
mark_run
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
XVFB_PID=$!
stop_display() {
  local code=$?
  end_marked_processes "$XVFB_PID" || code=1
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  cleanup
  exit "$code"
}
trap stop_display EXIT
wait_until 60 test -s "$T/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$T/display")"

session() {
  # A session bus of its own: without one the window's libraries start one that outlives it.
  mark_log_start
  dbus-run-session -- "$BIN" >"$T/stdout" 2>"$T/stderr" &
  local pid=$!
  local win
  win="$(timeout 20 xdotool search --sync --onlyvisible --name '^Quillmoor / quillmoor$' | head -1)" ||
    fail "no visible main window within 20 s"
  wait_until 60 log_count_reaches 1 'frontend_ready received, revealing main window' || true
  # The page's load may be recorded after its ready message: awaited as well.
  expect_log_count "page load reveal" 1 'main page loaded, revealing main window'

  pixel() { convert "$SHOT" -format "%[pixel:p{$1,$2}]" info:; }
  local background bar ink
  # The window is placed and the page drawn a while after the load: looked at until both are done,
  # for at most 60 s.
  drawn() {
    eval "$(xdotool getwindowgeometry --shell "$win")"
    import -window root "$SHOT"
    background="$(pixel $((X + 600)) $((Y + 600)))"
    bar="$(pixel $((X + 600)) $((Y + 10)))"
    ink="$(convert "$SHOT" -crop "300x60+$((X + 40))+$((Y + 70))" -colorspace gray -format '%[fx:maxima>0.7]' info:)"
    [ "${WIDTH}x${HEIGHT} $X,$Y $background $bar $ink" == "1280x800 320,140 srgb(15,15,15) srgb(23,23,23) 1" ]
  }
  wait_until 60 drawn || true
  expect_eq "size" "1280x800" "${WIDTH}x${HEIGHT}"
  expect_eq "centred" "320,140" "$X,$Y"
  local frame
  frame="$(xwininfo -id "$win" -wm 2>/dev/null | grep -c 'Frame extents: [1-9]' || true)"
  expect_eq "no system frame" "0" "$frame"
  expect_eq "page background" "srgb(15,15,15)" "$background"
  expect_eq "title bar" "srgb(23,23,23)" "$bar"
  expect_eq "heading drawn" "1" "$ink"

  xdotool windowsize "$win" 100 100
  sleep 1  # what is checked is that the window does not shrink, so there is no state to wait for
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [ "$WIDTH" -ge 960 ] && [ "$HEIGHT" -ge 600 ] || fail "window shrank to ${WIDTH}x${HEIGHT}"

  # The page's own close button sits at the right end of its title bar.
  xdotool mousemove --sync $((X + WIDTH - 23)) $((Y + 18)) click 1
  local code=0
  timeout 15 tail --pid="$pid" -f /dev/null || fail "the process did not end after the close button"
  wait "$pid" || code=$?
  expect_eq "exit code after closing" "0" "$code"
  # The fallback is due 3.5 s after the set-up step; a page whose ready call came well before
  # that, counted from the application's first record, leaves no warning.
  local ready_after=$(($(record_ms 'frontend_ready received') - $(record_ms 'Velmora starting...')))
  if [ "$ready_after" -lt 3000 ]; then
    expect_eq "timeout warnings" "0" "$(log_count 'frontend_ready timeout after 3500ms')"
  fi
}
session
echo "ok (screenshot: $SHOT)"

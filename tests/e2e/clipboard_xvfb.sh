# The clipboard without a window: with no display both members are null; under a display of the
# test's own (Xvfb) a copied image is what xclip pastes, and text that xclip holds comes back as is.
source "$(dirname "$0")/lib/headless.bash"
for tool in Xvfb xclip convert; do command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"; done
XVFB_PID="" XCLIP_PID=""
stop_display() {
  if [ -n "$XCLIP_PID" ]; then kill "$XCLIP_PID" 2>/dev/null || true; wait "$XCLIP_PID" 2>/dev/null || true; fi
  if [ -n "$APP_PID" ]; then kill -KILL "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; APP_PID=""; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  cleanup
}
trap stop_display EXIT

unset DISPLAY WAYLAND_DISPLAY
start_app
expect_eq "no display" '{"image":null,"text":null}' "$(ipc_value read_system_clipboard '{}')"
stop_app
rm -f "$T/info.json"

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" &
XVFB_PID=$!
wait_until 60 test -s "$T/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$T/display")"
start_app
expect_eq "empty clipboard" '{"image":null,"text":null}' "$(ipc_value read_system_clipboard '{}')"

# A 37x21 image with a gradient and partial transparency.
convert -size 37x21 gradient:red-blue -alpha set -channel A -evaluate set 60% +channel -depth 8 "PNG32:$T/src.png"
ipc_value copy_image_source_to_clipboard "$(jq -cn --arg s "$T/src.png" '{source:$s}')" >/dev/null
xclip -selection clipboard -t image/png -o >"$T/pasted.png" || fail "xclip could not paste the image"
expect_eq "pasted size" "37x21" "$(identify -format '%wx%h' "$T/pasted.png")"
expect_eq "pasted pixels" "$(convert "$T/src.png" -depth 8 rgba:- | md5sum)" \
  "$(convert "$T/pasted.png" -depth 8 rgba:- | md5sum)"
jq -e '.image.fileName == "pasted-image.png" and .image.mimeType == "image/png" and (.image.bytes|length) > 0' \
  <<<"$(ipc_value read_system_clipboard '{}')" >/dev/null || fail "the copied image does not read back"

# Text held by xclip (in the foreground, so the test can end it) comes back unchanged.
printf '  hi there\n' | xclip -selection clipboard -quiet >/dev/null 2>&1 &
XCLIP_PID=$!
text_taken() { [ "$(xclip -selection clipboard -o 2>/dev/null)" == "  hi there" ]; }
wait_until 30 text_taken || true
expect_eq "text" '{"image":null,"text":"  hi there\n"}' "$(ipc_value read_system_clipboard '{}')"
stop_app
echo "clipboard: ok"

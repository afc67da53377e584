# The Dreamina commands through the headless shell, with the stand-in tool first on PATH and an
# empty home folder: what the tool receives, a missing or unstartable tool, reference staging, and
# a hung tool that neither blocks other commands nor outlives the application.
source "$(dirname "$0")/lib/headless.bash"
mkdir -p "$T/bin" "$T/scn"
cp "$VELMORA_SOURCE_DIR/tests/fixtures/bin/dreamina" "$T/bin/dreamina"
unset APPDATA LOCALAPPDATA USERPROFILE
export PATH="$T/bin:/usr/bin:/bin" FAKE_DREAMINA_DIR="$T/scn"
start_app
# Only the application carries the scenario variable, so the processes of the tool can be found
# by it.
unset FAKE_DREAMINA_DIR

# The recorded calls, one line per argument, "--" between calls.
calls() { tr '\0\036' '\n-' <"$T/scn/calls.bin" | sed 's/^-$/--/'; }
tool_processes() {
  local f
  for f in /proc/[0-9]*/environ; do
    if tr '\0' '\n' <"$f" 2>/dev/null | grep -xF "FAKE_DREAMINA_DIR=$T/scn" >/dev/null; then echo "$f"; fi
  done
}

r="$(ipc_value dreamina_text2image '{"prompt":"a cat"}')"
expect_eq "text2image" '[true,"fake-text2image-0001","querying",null]' \
  "$(jq -c '[.ok,.submitId,.genStatus,.error]' <<<"$r")"
ipc_value dreamina_image2image '{"prompt":"","imagePaths":[" /a.png ","","/b.png"]}' >/dev/null
expect_eq "recorded calls" "$(printf '%s\n' text2image '--prompt=a cat' --poll=60 -- \
  image2image --prompt= --images=/a.png,/b.png --poll=120 --)" "$(calls)"

rm "$T/bin/dreamina"
expect_eq "no tool" '[false,null,"未找到 dreamina CLI 二进制"]' \
  "$(ipc_value dreamina_text2image '{"prompt":"a cat"}' | jq -c '[.ok,.exitCode,.error]')"
mkdir "$T/bin/dreamina"
expect_eq "a folder as the tool" '[false,null,"执行 dreamina 失败：Permission denied (os error 13)"]' \
  "$(ipc_value dreamina_text2image '{"prompt":"a cat"}' | jq -c '[.ok,.exitCode,.error]')"
rmdir "$T/bin/dreamina"
cp "$VELMORA_SOURCE_DIR/tests/fixtures/bin/dreamina" "$T/bin/dreamina"

staged="$(ipc_value dreamina_stage_reference_media '{"dataUrl":"data:x,QUJD","extension":".MP4"}' | jq -r .)"
case "$staged" in
  "$XDG_DATA_HOME/velmora/dreamina-staging/ref-"*.MP4) ;;
  *) fail "staged path: $staged" ;;
esac
expect_eq "staged bytes" "ABC" "$(cat "$staged")"
expect_eq "bad Base64" "base64 decode failed: unexpected byte 0x2d" \
  "$(ipc_error dreamina_stage_reference_media '{"dataUrl":"data:,a-b"}')"

# A hung run: other commands still answer, and the application's end ends the tool.
echo 3600 >"$T/scn/text2image.sleep"
ipc dreamina_text2image '{"prompt":"hang"}' >"$T/hung.json" 2>/dev/null &
hung_pid=$!
hung_run_started() { [ "$(calls | grep -c '^--prompt=hang$')" = 1 ]; }
wait_until 30 hung_run_started || true
expect_eq "hung run started" "1" "$(calls | grep -c '^--prompt=hang$')"
expect_eq "another run answers" "true" \
  "$(ipc_value dreamina_image_upscale '{"imagePath":"/x.png"}' | jq .ok)"
[ -n "$(tool_processes)" ] || fail "the hung tool is not running"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
wait "$hung_pid" 2>/dev/null || true
expect_eq "tool processes left" "" "$(tool_processes)"
echo "ok"

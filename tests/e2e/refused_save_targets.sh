# A save whose target the saves' own checks refuse answers with that refusal before its source is
# fetched, so that a remote source is never asked for. The system proxy settings send requests for
# a public address to a loopback stand-in that logs them; the script runs in a network namespace of
# its own with only loopback up, so that nothing can leave the machine.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the proxied remote source" "$@"
source "$(dirname "$0")/lib/headless.bash"
MOCK="${VELMORA_BUILD_DIR:?}/tests/mock_http_server"
"$MOCK" --port-file "$T/mock.port" --log "$T/mock.log" >/dev/null 2>&1 &
MOCK_PID=$!
trap 'kill -TERM "$MOCK_PID" 2>/dev/null || true; cleanup' EXIT
wait_until 60 test -s "$T/mock.port" || fail "the stand-in did not start"
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
# The commands reach the shell itself directly.
export http_proxy="http://127.0.0.1:$(tr -d '\n' <"$T/mock.port")"
export NO_PROXY="127.0.0.1,localhost" no_proxy="127.0.0.1,localhost"
start_app

SOURCE="http://1.2.3.4:8188/clip"
asked() { if [ -s "$T/mock.log" ]; then wc -l <"$T/mock.log"; else echo 0; fi; }
save() {  # save <command> <target member> <target text as a jq expression>
  ipc_error "$1" "$(jq -cn --arg s "$SOURCE" --arg t "$T" "{source:\$s, $2:($3)}")"
}

long='$t + "/" + ("n" * 5000)'
nul='$t + "/shot\u0000.png"'
for kind in image video audio; do
  expect_eq "$kind: over-long target" "Failed to save $kind to target path: File name too long" \
    "$(save "save_${kind}_source_to_path" targetPath "$long")"
  expect_eq "$kind: NUL in the target" \
    "Failed to save $kind to target path: file name contained an unexpected NUL byte" \
    "$(save "save_${kind}_source_to_path" targetPath "$nul")"
done
expect_eq "folder target" "Target path names a folder, not a file: $T/out/" \
  "$(save save_video_source_to_path targetPath '$t + "/out/"')"
expect_eq "folder save" "Failed to create target dir: file name contained an unexpected NUL byte" \
  "$(save save_image_source_to_directory targetDir "$nul")"
expect_eq "requests for refused targets" "0" "$(asked)"

# The stand-in is reached: a usable target has its source asked for (the stand-in has none).
expect_eq "usable target" \
  "Remote image materialize failed via system for 1.2.3.4/clip: system route attempt 1 returned HTTP 404 Not Found for remote image 1.2.3.4/clip" \
  "$(save save_image_source_to_path targetPath '$t + "/shot"')"
expect_eq "requests for a usable target" "1" "$(asked)"
[ -z "$(find "$T" -maxdepth 1 \( -name 'shot*' -o -name out \))" ] || fail "a target was created"
echo "refused save targets: ok"

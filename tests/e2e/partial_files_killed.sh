# A run killed while it writes into a folder the user chose leaves its partial file there, and the
# next start removes it, and nothing else: a JianYing draft file, an image saved to a picked path
# and a material copied into a prepared draft. Each write is held by strace just before its
# partial file takes the target's place (the process's renames delayed once strace is attached),
# and the process is killed with SIGKILL as soon as the partial file stands.
source "$(dirname "$0")/lib/headless.bash"
command -v strace >/dev/null || fail "strace is not installed (scripts/setup installs it)"
STRACE_PID=""
CALL_PID=""
trap 'for pid in "$STRACE_PID" "$CALL_PID"; do if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi; done
  cleanup' EXIT

png="iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="
base64 -d <<<"$png" >"$T/source.png"
ROOT="$T/drafts"
mkdir -p "$ROOT" "$T/picked"
echo "the user's" >"$T/picked/keep.txt"

# Every thread of the application is traced.
traced() {
  local task
  for task in /proc/"$APP_PID"/task/*; do
    [ "$(awk '/^TracerPid:/ {print $2}' "$task/status")" != 0 ] || return 1
  done
}
partial_in() { find "$1" -maxdepth 1 -name "$2" 2>/dev/null | grep . >/dev/null; }  # partial_in <folder> <pattern>

# <what> <folder> <pattern of its partial file> <command> <arguments>: the command's write is held
# before its rename, the application is killed, and the partial file is left in <folder>.
killed_in_write() {
  strace -f -qq -p "$APP_PID" -e trace=renameat,renameat2 \
    -e inject=renameat,renameat2:delay_enter=300s -o /dev/null 2>"$T/strace.err" &
  STRACE_PID=$!
  wait_until 30 traced || fail "$1: strace did not attach: $(cat "$T/strace.err")"
  ipc "$4" "$5" >/dev/null 2>&1 &
  CALL_PID=$!
  wait_until 60 partial_in "$2" "$3" || fail "$1: no partial file while the write was held"
  kill -KILL "$APP_PID"
  # strace holds the process's end back while it waits out its delay: it goes too.
  kill -KILL "$STRACE_PID"
  wait "$STRACE_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  wait "$CALL_PID" 2>/dev/null || true
  STRACE_PID="" CALL_PID=""
  partial_in "$2" "$3" || fail "$1: the kill left no partial file"
}
# <what> <folder> <pattern>: the next start removes the partial file.
removed_at_start() {
  start_app
  wait_until 30 bash -c "! find '$2' -maxdepth 1 -name '$3' | grep -q ." ||
    fail "$1: the partial file stayed after the next start: $(ls -A "$2")"
}

start_app
prepared="$(ipc_value prepare_jianying_draft "$(jq -cn --arg root "$ROOT" --arg src "$T/source.png" \
  '{draftRootDir: $root, draftName: "first", jobId: "j1",
    materials: [{sourceId: "n1", kind: "image", source: $src, fileNameStem: "frame"}]}')")"
draft="$(jq -r .draftFolderPath <<<"$prepared")"
content="$(head -c 60000 /dev/zero | tr "\0" a)"
killed_in_write "a draft file" "$draft" '.draft_content.json.*.partial' write_jianying_draft_files \
  "$(jq -cn --arg f "$draft" --arg c "$content" \
    '{draftFolderPath: $f, draftContentJson: $c, draftMetaInfoJson: "{}"}')"
removed_at_start "a draft file" "$draft" '.draft_content.json.*.partial'
expect_eq "the draft after the start" "materials" "$(ls -A "$draft")"
expect_eq "its materials" "frame.png" "$(ls -A "$draft/materials")"

killed_in_write "a picked path" "$T/picked" '.out.png.*.partial' save_image_source_to_path \
  "$(jq -cn --arg s "$T/source.png" --arg t "$T/picked/out.png" '{source: $s, targetPath: $t}')"
removed_at_start "a picked path" "$T/picked" '.out.png.*.partial'
expect_eq "the picked folder after the start" "keep.txt" "$(ls -A "$T/picked")"

killed_in_write "a material" "$ROOT/second/materials" '.frame.png.*.partial' prepare_jianying_draft \
  "$(jq -cn --arg root "$ROOT" --arg src "$T/source.png" \
    '{draftRootDir: $root, draftName: "second", jobId: "j2",
      materials: [{sourceId: "n1", kind: "image", source: $src, fileNameStem: "frame"}]}')"
removed_at_start "a material" "$ROOT/second/materials" '.frame.png.*.partial'
expect_eq "the materials after the start" "" "$(ls -A "$ROOT/second/materials")"
expect_eq "the first draft's files" "frame.png" "$(ls -A "$draft/materials")"
expect_eq "records left" "" "$(ls -A "$APP_DATA/partial-files")"

stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

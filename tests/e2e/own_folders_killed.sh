# A run killed while it writes into the application's own folders leaves nothing there for good:
# a 40 MB video and an image held by strace as their partial files are flushed, a rename's copy
# (its link refused), and imports killed after their folder was moved into "portable-assets" and
# before their project was stored are removed at the next start, and the folder of an earlier
# import that its project names stays. A second instance started while the first is in the middle
# of a store write or of an import leaves the first's partial file and folder whole, and both
# then complete.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/large_export.bash"
command -v strace >/dev/null || fail "strace is not installed (scripts/setup installs it)"
STRACE_PID=""
CALL_PID=""
FIRST_PID=""
trap 'for pid in "$STRACE_PID" "$CALL_PID" "$FIRST_PID"; do if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi; done
  cleanup' EXIT

# Every thread of the application is traced.
traced() {
  local task
  for task in /proc/"$APP_PID"/task/*; do
    [ "$(awk '/^TracerPid:/ {print $2}' "$task/status")" != 0 ] || return 1
  done
}
# hold <strace options...>: strace attaches to the application with these injections.
hold() {
  strace -f -qq -p "$APP_PID" "$@" -o /dev/null 2>"$T/strace.err" &
  STRACE_PID=$!
  wait_until 30 traced || fail "strace did not attach: $(cat "$T/strace.err")"
}
HOLD_FLUSH=(-e trace=fsync,fdatasync -e inject=fsync,fdatasync:delay_enter=300s)
# An import's folder is moved into place by a rename; held once the rename is done.
HOLD_RENAME=(-e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:delay_exit=300s)
# call <command> <arguments>: in the background, its answer in $T/call.
call() {
  ipc "$1" "$2" >"$T/call" 2>&1 &
  CALL_PID=$!
}
# Kills the application while strace holds it, and strace, which holds the process's end back.
kill_held() {
  kill -KILL "$APP_PID"
  kill -KILL "$STRACE_PID"
  wait "$STRACE_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  wait "$CALL_PID" 2>/dev/null || true
  APP_PID="" STRACE_PID="" CALL_PID=""
}
# Lets the held call go on: strace detaches.
release() {
  kill -INT "$STRACE_PID"
  wait "$STRACE_PID" 2>/dev/null || true
  STRACE_PID=""
  wait "$CALL_PID" || fail "the held call failed: $(cat "$T/call")"
  CALL_PID=""
}
partials() { find "$APP_DATA/images" "$APP_DATA/videos" -maxdepth 1 -name '.*.partial' 2>/dev/null; }
has_partial_in() { find "$APP_DATA/$1" -maxdepth 1 -name "$2" 2>/dev/null | grep . >/dev/null; }
no_partials() { [ -z "$(partials)" ]; }
import_folders() { find "$APP_DATA/portable-assets" -mindepth 2 -maxdepth 2 -type d 2>/dev/null | sort; }
asset_roots() { find "$APP_DATA/portable-assets" -mindepth 1 -maxdepth 1 2>/dev/null | sort; }
# The import folder that the stored project <id> names.
named_folder() {
  ipc_value get_project_record "{\"projectId\":\"$1\"}" | jq -r '.nodesJson | fromjson | .[0].data.imageUrl' |
    xargs -r dirname
}
import_args() {  # import_args <kind> [project id]
  jq -cn --arg b "$T/b.zip" --arg k "$1" --arg p "${2:-}" \
    '{path: $b, mode: ({kind: $k} + (if $p == "" then {} else {projectId: $p} end)), importedSuffix: "", jobId: "i"}'
}
# A partial file in the store as a killed write leaves it, no process holding it: planted before
# a start, its removal tells that the start-up sweep has run.
DECOY_NAME=".decoy.png.0b7c4a4e-6c2e-4d8e-9a51-3f1d2c9b8e71.partial"
plant_decoy() { mkdir -p "$APP_DATA/images"; echo "half an image" >"$APP_DATA/images/$DECOY_NAME"; }
decoy_gone() { [ ! -e "$APP_DATA/images/$DECOY_NAME" ]; }

head -c 41943040 /dev/urandom >"$T/clip.mp4"
head -c 300000 /dev/urandom >"$T/small.mp4"

start_app
store_image_project 1
image="$(find "$T/images" -name '*.png' | head -n 1)"
ipc_value export_project_bundle "$(jq -cn --arg d "$T/b.zip" '{projectId: "pics", destinationPath: $d, jobId: "e"}')" >/dev/null
first="$(ipc_value import_project_bundle "$(import_args new)" | jq -r .project.id)"
kept="$(named_folder "$first")"
[ -d "$kept" ] || fail "the first import's folder is missing: $kept"

# The video store's write, killed while its partial file is flushed.
hold "${HOLD_FLUSH[@]}"
call persist_video_source "$(jq -cn --arg s "$T/clip.mp4" '{source: $s}')"
wait_until 60 has_partial_in videos '.*.mp4.*.partial' || fail "no partial video while the write was held"
kill_held
has_partial_in videos '.*.mp4.*.partial' || fail "the kill left no partial video"
start_app
wait_until 30 no_partials || fail "a partial file stayed after the next start: $(partials)"

# The image store's write, the same.
hold "${HOLD_FLUSH[@]}"
call persist_image_source "$(jq -cn --arg s "$image" '{source: $s}')"
wait_until 60 has_partial_in images '.*.png.*.partial' || fail "no partial image while the write was held"
kill_held
start_app
wait_until 30 no_partials || fail "a partial image stayed after the next start: $(partials)"

# A rename's copy, its link refused. The rename's first two flushes are its counters file's (the
# file and its folder); the third is the copy's.
stored="$(ipc_value persist_video_source "$(jq -cn --arg s "$T/small.mp4" '{source: $s}')" | jq -r .)"
hold -e trace=link,linkat,fsync -e inject=link,linkat:error=EPERM \
  -e inject=fsync:delay_enter=300s:when=3
call rename_local_media_files \
  "$(jq -cn --arg p "$stored" '{payload: {primaryPath: $p, mediaKind: "video", desiredFileName: "clip"}}')"
wait_until 60 has_partial_in videos '.clip.mp4.*.partial' || fail "no partial copy while the rename was held"
kill_held
start_app
wait_until 30 no_partials || fail "a rename's partial copy stayed after the next start: $(partials)"
cmp "$T/small.mp4" "$stored" || fail "the stored video changed"

# Imports killed once their folder is in place and before their project is stored: a new one and
# one over the first import's project.
for kind in new replace; do
  hold "${HOLD_RENAME[@]}"
  call import_project_bundle "$(import_args "$kind" "$first")"
  moved_in() { [ "$(import_folders | wc -l)" -ge 2 ]; }
  wait_until 60 moved_in || fail "$kind import: no folder moved in while the import was held"
  kill_held
  plant_decoy
  start_app
  wait_until 30 decoy_gone || fail "the start-up sweep did not run"
  expect_eq "import folders after a killed $kind import and a start" "$kept" "$(import_folders)"
  expect_eq "asset roots" "$(dirname "$kept")" "$(asset_roots)"
done
expect_eq "the first import's folder" "$kept" "$(named_folder "$first")"
cmp "$image" "$(find "$kept" -type f | head -n 1)" || fail "the first import's image changed"

# A second instance starts while the first holds a store write, then while it holds an import.
hold "${HOLD_FLUSH[@]}"
call persist_video_source "$(jq -cn --arg s "$T/clip.mp4" '{source: $s}')"
wait_until 60 has_partial_in videos '.*.mp4.*.partial' || fail "no partial video while the write was held"
FIRST_PID="$APP_PID" FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
mv "$T/stderr" "$T/stderr.first"
plant_decoy
start_app
wait_until 30 decoy_gone || fail "the second instance's sweep did not run"
has_partial_in videos '.*.mp4.*.partial' || fail "the second instance removed the first's partial video"
stop_app
APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE" FIRST_PID=""
release
video="$(jq -r .value "$T/call")"
cmp "$T/clip.mp4" "$video" || fail "the first's video store did not complete: $(cat "$T/call")"
no_partials || fail "partial files after the first's write: $(partials)"

hold "${HOLD_RENAME[@]}"
call import_project_bundle "$(import_args replace "$first")"
moved_in() { [ "$(import_folders | wc -l)" -ge 2 ]; }
wait_until 60 moved_in || fail "no folder moved in while the import was held"
held_folder="$(import_folders | grep -vxF "$kept")"
FIRST_PID="$APP_PID" FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
plant_decoy
start_app
wait_until 30 decoy_gone || fail "the second instance's sweep did not run"
expect_eq "import folders after the second's start" "$(printf '%s\n' "$kept" "$held_folder" | sort)" "$(import_folders)"
stop_app
APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE" FIRST_PID=""
release
expect_eq "the first's import" "true" "$(jq -c .ok "$T/call")"
expect_eq "the folder the import stored" "$held_folder" "$(named_folder "$first")"
expect_eq "import folders after the import" "$held_folder" "$(import_folders)"
cmp "$image" "$(find "$held_folder" -type f | head -n 1)" || fail "the import's image differs"

stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

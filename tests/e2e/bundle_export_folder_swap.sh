# The folder a bundle is exported into is moved away while the archive is written, and a link to
# another folder is put in its place (mv dest dest.old; ln -s other dest): the archive is finished
# in the folder it was begun in, no partial file stays there, and nothing is written into the
# other folder. The same when the export is killed there: the next start removes the partial file
# from the moved folder and leaves alone a file of the same name in the folder that now answers
# to the old path.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/large_export.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
command -v unzip >/dev/null || fail "unzip is not installed (scripts/setup installs it)"
start_app
open_event_stream 240
store_image_project 40

partials() {  # partials <folder>: the hidden partial files in it, by name
  find "$1" -maxdepth 1 -name '.*.partial*' -printf '%f\n' 2>/dev/null | sort | paste -sd' '
}
swap_folders() {
  mv "$T/dest" "$T/dest.old"
  ln -s "$T/other" "$T/dest"
}

mkdir -p "$T/dest" "$T/other"
echo "the user's own" >"$T/other/notes.txt"

# While the export runs.
start_export swap pics "$T/dest/stills.zip"
wait_for_archive_writing swap 40
[ -n "$(partials "$T/dest")" ] || fail "the export was not writing its archive (folder: $(ls -A "$T/dest"))"
swap_folders
[ -n "$(partials "$T/dest.old")" ] || fail "the export ended before the folders were swapped"
wait "$EXPORT_CLIENT" || true
expect_eq "the export's answer" "true" "$(jq -c .ok "$T/export.swap")"
expect_eq "partial files in the moved folder" "" "$(partials "$T/dest.old")"
expect_eq "the moved folder" "stills.zip" "$(ls -A "$T/dest.old" | paste -sd' ')"
expect_eq "the other folder" "notes.txt" "$(ls -A "$T/other" | paste -sd' ')"
[ "$(unzip -Z1 "$T/dest.old/stills.zip" | grep -c '^assets/')" -eq 40 ] ||
  fail "the archive does not hold the forty images: $(unzip -Z1 "$T/dest.old/stills.zip" | head)"

# Killed while it writes, then started again.
rm "$T/dest"
rm -r "$T/dest.old"
mkdir "$T/dest"
start_export killed pics "$T/dest/stills.zip"
wait_for_archive_writing killed 40
[ -n "$(partials "$T/dest")" ] || fail "the export was not writing its archive (folder: $(ls -A "$T/dest"))"
swap_folders
kill_app_mid_export
left="$(partials "$T/dest.old")"
[ -n "$left" ] || fail "the export was not killed while it wrote (moved folder: $(ls -A "$T/dest.old"))"
# Files of the same names in the folder that now answers to the export's path.
for name in $left; do echo "the other folder's own" >"$T/other/$name"; done
decoys="$(partials "$T/other")"

start_app
swept() { [ -z "$(partials "$T/dest.old")" ]; }
wait_until 30 swept || true
expect_eq "partial files in the moved folder after the restart" "" "$(partials "$T/dest.old")"
expect_eq "the other folder's files after the restart" "$decoys" "$(partials "$T/other")"
expect_eq "the user's file" "the user's own" "$(cat "$T/other/notes.txt")"
expect_eq "records left" "" "$(ls -A "$APP_DATA/partial-files")"
stop_app
echo "ok"

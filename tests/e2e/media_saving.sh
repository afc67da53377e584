# Saving media through the headless shell with a temporary HOME and XDG folders: a path save keeps
# the bytes and gains the extension, folder saves take safe free names, Downloads follows
# user-dirs.dirs, debug images land under the data folder, and stored media get friendly names.
source "$(dirname "$0")/lib/headless.bash"
mkdir -p "$XDG_CONFIG_HOME"
printf 'XDG_DOWNLOAD_DIR="$HOME/Dl"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
start_app

convert -size 16x9 gradient:red-blue "$T/a.jpg"
convert -size 4x4 xc:red "$T/b.png"
args() { jq -cn "$@"; }

written="$(ipc_value save_image_source_to_path "$(args --arg s "$T/a.jpg" --arg t "$T/out/shot" '{source:$s,targetPath:$t}')" | jq -r .)"
expect_eq "path save" "$T/out/shot.jpg" "$written"
cmp "$T/a.jpg" "$T/out/shot.jpg" || fail "the saved JPEG differs from its source"

for expected in "Shot 01.png" "Shot 01-1.png"; do
  written="$(ipc_value save_image_source_to_directory "$(args --arg s "$T/b.png" --arg d "$T/picked" '{source:$s,targetDir:$d,suggestedFileName:"Shot: 01?"}')" | jq -r .)"
  expect_eq "folder save" "$T/picked/$expected" "$written"
  cmp "$T/b.png" "$written" || fail "$expected differs from its source"
done

written="$(ipc_value save_image_source_to_downloads "$(args --arg s "$T/b.png" '{source:$s}')" | jq -r .)"
[[ "$written" =~ ^"$HOME/Dl/storyboard-"[0-9]{13}\.png$ ]] || fail "downloads save went to $written"
cmp "$T/b.png" "$written" || fail "the downloads copy differs"

written="$(ipc_value save_image_source_to_app_debug_dir "$(args --arg s "$T/b.png" '{source:$s,category:"split"}')" | jq -r .)"
[[ "$written" =~ ^"$APP_DATA/debug/split/debug-"[0-9]{13}\.png$ ]] || fail "debug save went to $written"

# Friendly names for a stored image: the counter of today (UTC) starts at 0001.
stored="$(ipc_value persist_image_source "$(args --arg s "$T/b.png" '{source:$s}')" | jq -r .)"
day="$(date -u +%Y%m%d)"
named="$(ipc_value rename_local_media_files "$(args --arg p "$stored" '{payload:{primaryPath:$p,mediaKind:"image"}}')")"
expect_eq "friendly name" "genimg_${day}_0001.png" "$(jq -r .fileName <<<"$named")"
[ -f "$stored" ] || fail "the content-named file was moved"
jq -e --arg d "$day" '.image == {date:$d,sequence:1} and .video == {date:"",sequence:0}' \
  "$APP_DATA/generated-media-counters.json" >/dev/null || fail "counters: $(cat "$APP_DATA/generated-media-counters.json")"
# An image path named as a video is refused and the counters stay as they were.
before="$(cat "$APP_DATA/generated-media-counters.json")"
error="$(ipc_error rename_local_media_files "$(args --arg p "$stored" '{payload:{primaryPath:$p,mediaKind:"video"}}')")"
expect_eq "outside" "Primary media path is outside the local media directory: $(realpath "$stored")" "$error"
expect_eq "counters unchanged" "$before" "$(cat "$APP_DATA/generated-media-counters.json")"

[ -z "$(find "$T" -name '*.partial')" ] || fail "partial files were left behind"
echo "media saving: ok"

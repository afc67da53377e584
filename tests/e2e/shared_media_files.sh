# Files that more than one saved project names, through the headless shell as a page uses it: the
# duplicate of an imported project keeps its media when the bundle is imported again over the
# original, a second rename of a friendly-named file that two projects name keeps its old name,
# and an image that only an asset address names outlives the clean-up.
source "$(dirname "$0")/lib/headless.bash"
command -v convert >/dev/null || fail "convert is not installed (scripts/setup installs it)"
start_app
args() { jq -cn "$@"; }
store() {  # store <record JSON>
  expect_eq "store $(jq -r .id <<<"$1")" "null" "$(ipc_value upsert_project_record "$(args --argjson r "$1" '{record:$r}')")"
}
record() {  # record <id> <nodes JSON> [history JSON]: a project record
  local history="${3:-}"
  [ -n "$history" ] || history='{"past":[],"future":[]}'
  jq -cn --arg id "$1" --arg nodes "$2" --arg history "$history" \
    '{id: $id, name: $id, createdAt: 1, updatedAt: 2, nodeCount: ($nodes | fromjson | length),
      nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: $history, imagePoolJson: null}'
}
image_nodes() { jq -cn '[$ARGS.positional[] | {type: "image", data: {imageUrl: .}}]' --args "$@"; }
first_image() { ipc_value get_project_record "$(args --arg id "$1" '{projectId:$id}')" | jq -r '.nodesJson | fromjson | .[0].data.imageUrl'; }
folders() { find "$APP_DATA/portable-assets/$1" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | paste -sd' '; }

# Export P, import it as I, save I's record under a new id (the page's duplicate), import the
# bundle again over I, twice.
convert -size 6x4 xc:teal "$T/teal.png"
store "$(record P "$(image_nodes "$T/teal.png")")"
ipc_value export_project_bundle "$(args --arg d "$T/p.zip" '{projectId:"P",destinationPath:$d,jobId:"e"}')" >/dev/null
I="$(ipc_value import_project_bundle "$(args --arg p "$T/p.zip" '{path:$p,mode:{kind:"new"},importedSuffix:" (copy)",jobId:"i1"}')" | jq -r .project.id)"
store "$(ipc_value get_project_record "$(args --arg id "$I" '{projectId:$id}')" | jq -c '.id = "D"')"
duplicates="$(first_image D)"
first_folder="$(basename "$(dirname "$duplicates")")"
replace="$(args --arg p "$T/p.zip" --arg id "$I" '{path:$p,mode:{kind:"replace",projectId:$id},importedSuffix:"",jobId:"r"}')"
ipc_value import_project_bundle "$replace" >/dev/null
cmp "$T/teal.png" "$duplicates" || fail "the duplicate's image is gone after the import over the original"
second_folder="$(basename "$(dirname "$(first_image "$I")")")"
expect_eq "folders after one import over I" "$(printf '%s\n' "$first_folder" "$second_folder" | sort | paste -sd' ')" "$(folders "$I")"
ipc_value import_project_bundle "$replace" >/dev/null
third_folder="$(basename "$(dirname "$(first_image "$I")")")"
expect_eq "folders after two (the unnamed one went)" "$(printf '%s\n' "$first_folder" "$third_folder" | sort | paste -sd' ')" "$(folders "$I")"
cmp "$T/teal.png" "$duplicates" || fail "the duplicate's image is gone after the second import"
expect_log_count "clean-up failures" 0 "failed to clean stale portable project assets"

# A stored image gets a friendly name; D1 (on its canvas and in its undo history) and D2 name it;
# D1 renames it again to "poster" and is saved with the new name, its history still naming the old.
convert -size 5x5 xc:orange "$T/orange.png"
stored="$(ipc_value persist_image_source "$(args --arg s "$T/orange.png" '{source:$s}')" | jq -r .)"
rename_as() {  # rename_as <media kind> <path> [desired name]: the answer of rename_local_media_files
  ipc_value rename_local_media_files "$(args --arg k "$1" --arg p "$2" --arg d "${3:-}" \
    '{payload: ({primaryPath: $p, mediaKind: $k} + (if $d == "" then {} else {desiredFileName: $d} end))}')"
}
rename() { rename_as image "$@"; }
friendly="$(rename "$stored" | jq -r .primaryPath)"
[[ "$(basename "$friendly")" =~ ^genimg_[0-9]{8}_0001\.png$ ]] || fail "friendly name: $friendly"
undo="$(jq -cn --argjson n "$(image_nodes "$friendly")" '{past: [{nodes: $n}], future: []}')"
store "$(record D1 "$(image_nodes "$friendly")" "$undo")"
store "$(record D2 "$(image_nodes "$friendly")")"
poster="$(rename "$friendly" poster)"
expect_eq "second rename" "poster.png" "$(jq -r .fileName <<<"$poster")"
store "$(record D1 "$(image_nodes "$(jq -r .primaryPath <<<"$poster")")" "$undo")"
cmp "$T/orange.png" "$(first_image D2)" || fail "D2's image is gone after D1 renamed it"
cmp "$T/orange.png" "$friendly" || fail "D1's undo history names a file that is gone"
cmp "$T/orange.png" "$(jq -r .primaryPath <<<"$poster")" || fail "the poster differs"

# A friendly-named file that no saved project names is moved, as before.
convert -size 5x5 xc:navy "$T/navy.png"
loose="$(rename "$(ipc_value persist_image_source "$(args --arg s "$T/navy.png" '{source:$s}')" | jq -r .)" | jq -r .primaryPath)"
moved="$(rename "$loose" loose | jq -r .primaryPath)"
expect_eq "moved" "$(realpath "$APP_DATA/images")/loose.png" "$moved"
[ ! -e "$loose" ] || fail "an unnamed friendly file was copied instead of moved"
cmp "$T/navy.png" "$moved" || fail "the moved file differs"

# A bundle of a video that the store keeps, a local audio clip and an image. After each import over
# its project, a duplicate that names one of them in the earlier folder keeps that folder: through
# a video's member and an audio clip's, which hold no image key, and through an asset address
# (percent-encoded, as the page's asset protocol writes one), which has no key of its own.
head -c 4096 /dev/urandom >"$T/clip.mp4"
head -c 2048 /dev/urandom >"$T/voice.mp3"
convert -size 6x4 xc:plum "$T/plum.png"
video="$(ipc_value persist_video_source "$(args --arg s "$T/clip.mp4" '{source:$s}')" | jq -r .)"
store "$(record PM "$(jq -cn --arg v "$video" --arg a "$T/voice.mp3" --arg i "$T/plum.png" \
  '[{type: "video", data: {videoUrl: $v}}, {type: "audio", data: {audioUrl: $a}},
    {type: "image", data: {imageUrl: $i}}]')")"
ipc_value export_project_bundle "$(args --arg d "$T/pm.zip" '{projectId:"PM",destinationPath:$d,jobId:"em"}')" >/dev/null
IM="$(ipc_value import_project_bundle "$(args --arg p "$T/pm.zip" '{path:$p,mode:{kind:"new"},importedSuffix:"",jobId:"im"}')" | jq -r .project.id)"
while read -r form index source nodes; do
  current="$(ipc_value get_project_record "$(args --arg id "$IM" '{projectId:$id}')")"
  file="$(jq -r --argjson i "$index" '.nodesJson | fromjson | .[$i].data | to_entries[0].value' <<<"$current")"
  store "$(jq -c --arg id "D-$form" ".id = \$id | .nodesJson |= (fromjson | $nodes | tojson)" <<<"$current")"
  ipc_value import_project_bundle "$(args --arg p "$T/pm.zip" --arg id "$IM" --arg j "r-$form" \
    '{path:$p,mode:{kind:"replace",projectId:$id},importedSuffix:"",jobId:$j}')" >/dev/null
  cmp "$source" "$file" || fail "an import over the original removed the $form that a duplicate names"
done <<CASES
video 0 $T/clip.mp4 [.[0]]
audio 1 $T/voice.mp3 [.[1]]
asset-address 2 $T/plum.png [.[2]|.data.imageUrl|="asset://localhost/"+@uri]
CASES
expect_log_count "clean-up failures" 0 "failed to clean stale portable project assets"

# Second renames of friendly-named files that two saved projects name where no image key shows
# it: a video through videoUrl, an image through asset addresses (percent-encoded and plain). Each
# keeps its old name, and the new one is a second name of the same file.
asset_of() { printf 'asset://localhost/%s' "$(jq -rn --arg p "$1" '$p | @uri')"; }
friendly_video="$(rename_as video "$video" | jq -r .primaryPath)"
[[ "$(basename "$friendly_video")" =~ ^genvideo_[0-9]{8}_0001\.mp4$ ]] || fail "friendly video name: $friendly_video"
for id in V1 V2; do
  store "$(record "$id" "$(jq -cn --arg v "$friendly_video" '[{type: "video", data: {videoUrl: $v}}]')")"
done
convert -size 5x5 xc:purple "$T/purple.png"
friendly_image="$(rename "$(ipc_value persist_image_source "$(args --arg s "$T/purple.png" '{source:$s}')" | jq -r .)" | jq -r .primaryPath)"
store "$(record A1 "$(image_nodes "$(asset_of "$friendly_image")")")"
store "$(record A2 "$(image_nodes "asset://localhost$friendly_image")")"
while read -r kind old source desired; do
  new="$(rename_as "$kind" "$old" "$desired" | jq -r .primaryPath)"
  cmp "$source" "$old" || fail "a second rename moved the $kind that two projects name"
  expect_eq "the $kind's new name is a second name of it" "$(stat -c %i "$old")" "$(stat -c %i "$new")"
done <<CASES
video $friendly_video $T/clip.mp4 scene
image $friendly_image $T/purple.png mural
CASES

# The clean-up: an image three days old that only an asset address names stays; an unnamed one of
# the same age beside it goes.
convert -size 3x3 xc:olive "$T/olive.png"
convert -size 3x3 xc:maroon "$T/maroon.png"
named="$(ipc_value persist_image_source "$(args --arg s "$T/olive.png" '{source:$s}')" | jq -r .)"
unnamed="$(ipc_value persist_image_source "$(args --arg s "$T/maroon.png" '{source:$s}')" | jq -r .)"
store "$(record C1 "$(image_nodes "$(asset_of "$named")")")"
touch -d '3 days ago' "$named" "$unnamed"
store "$(record C2 "$(image_nodes /elsewhere/unrelated.png)")"
[ ! -e "$unnamed" ] || fail "an unnamed image three days old was kept"
cmp "$T/olive.png" "$named" || fail "the clean-up removed an image that an asset address names"

stop_app
echo "ok"

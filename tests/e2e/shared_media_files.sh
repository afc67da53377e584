# Files that more than one saved project names, through the headless shell as a page uses it: the
# duplicate of an imported project keeps its images when the bundle is imported again over the
# original, and a second rename of a friendly-named image that two projects name copies it.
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
rename() {  # rename <path> [desired name]: the answer of rename_local_media_files
  ipc_value rename_local_media_files "$(args --arg p "$1" --arg d "${2:-}" \
    '{payload: ({primaryPath: $p, mediaKind: "image"} + (if $d == "" then {} else {desiredFileName: $d} end))}')"
}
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

stop_app
echo "ok"

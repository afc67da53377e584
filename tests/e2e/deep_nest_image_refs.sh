# A project saved again with a member nested deeper than values are built to keeps its image: the
# clean-up after the save reads every reference of the project's texts whatever their depth, in
# its nodes and in its history, and deletes only images that no project names.
source "$(dirname "$0")/lib/headless.bash"
start_app

convert -size 4x4 xc:red "$T/a.png"
convert -size 4x4 xc:blue "$T/b.png"
first="$(ipc_value persist_image_source "$(jq -cn --arg s "$T/a.png" '{source:$s}')" | jq -r .)"
second="$(ipc_value persist_image_source "$(jq -cn --arg s "$T/b.png" '{source:$s}')" | jq -r .)"
[ -f "$first" ] && [ -f "$second" ] || fail "the images were not persisted: $first $second"
[ "$first" != "$second" ] || fail "both images were persisted as $first"

# The texts go as they are: jq itself refuses the deeper ones.
save() {  # save <id> <node count> <nodes JSON> [history JSON]
  local record history="${4:-}"
  [ -n "$history" ] || history='{"past":[],"future":[]}'
  record="$(jq -cn --arg id "$1" --argjson count "$2" --arg nodes "$3" --arg history "$history" \
    '{id: $id, name: $id, createdAt: 1, updatedAt: 2, nodeCount: $count,
      nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: $history, imagePoolJson: null}')"
  expect_eq "save $1" '{"ok":true,"value":null}' "$(ipc upsert_project_record "{\"record\":$record}")"
}
node() {  # node <image path> [more members of its data]
  echo "{\"id\":\"n\",\"type\":\"image\",\"data\":{\"imageUrl\":$(jq -cn --arg p "$1" '$p')${2:-}}}"
}
# <levels> arrays (around a value, when given), and <levels> objects, each the only value of the
# one around it.
arrays() { printf '%*s' "$1" '' | tr ' ' '['; printf '%s' "${2:-}"; printf '%*s' "$1" '' | tr ' ' ']'; }
objects() {
  local open close
  open="$(printf '%*s' "$1" '' | sed 's/ /{"x":/g')"
  close="$(printf '%*s' "$1" '' | tr ' ' '}')"
  echo "${open}0${close}"
}
keeps_both() {  # keeps_both <what>
  [ -f "$first" ] || fail "$1: the image of project A was deleted"
  [ -f "$second" ] || fail "$1: the image of project B was deleted"
}

save A 1 "[$(node "$first")]"
save B 1 "[$(node "$second")]"
touch -d '3 days ago' "$first" "$second"

# The nest beside the node's image in its data, around it, beside the node, and in the history.
save B 1 "[$(node "$second" ",\"extra\":$(arrays 130)")]"
keeps_both "arrays in the node's data"
save B 1 "[$(node "$second" ",\"extra\":$(objects 130)")]"
keeps_both "objects in the node's data"
save B 1 "[{\"extra\":$(objects 300),\"data\":{\"image\":$(arrays 140 "$(jq -cn --arg p "$second" '$p')")}}]"
keeps_both "arrays around the image, objects beside the node"
save B 0 '[]' "{\"future\":[],\"past\":[{\"x\":$(objects 200),\"nodes\":[$(node "$second" ",\"extra\":$(arrays 150)")]}]}"
keeps_both "nests in the history's snapshot"

# Once no project names it, an old image goes as before.
save B 0 '[]'
[ -f "$first" ] || fail "the image of project A was deleted with B's"
[ ! -e "$second" ] || fail "the image no project names was kept"
echo "deep nest image refs: ok"

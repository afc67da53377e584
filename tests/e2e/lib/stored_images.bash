# Images stored through the media store and projects saved naming them, for the checks of what
# the clean-up of unreferenced images keeps. Sourced after headless.bash, with the shell started.

# Stores a file through persist_image_source; prints the stored path.
persist_file() {  # persist_file <path>
  ipc_value persist_image_source "$(jq -cn --arg s "$1" '{source:$s}')" | jq -r .
}

# Stores a file's bytes through persist_image_binary, as a paste does; prints the stored path.
persist_bytes() {  # persist_bytes <path>
  ipc_value persist_image_binary "$(od -An -v -tu1 "$1" | jq -sc '{bytes: ., extension: "png"}')" | jq -r .
}

# Saves a project of one image node per path.
save_project() {  # save_project <id> <image path...>
  local id="$1" nodes record
  shift
  nodes="$(jq -cn '[$ARGS.positional[] | {id: ., type: "image", data: {imageUrl: .}}]' --args "$@")"
  record="$(jq -cn --arg id "$id" --arg nodes "$nodes" --argjson count "$#" \
    '{id: $id, name: $id, createdAt: 1, updatedAt: 2, nodeCount: $count, nodesJson: $nodes,
      edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: "{\"past\":[],\"future\":[]}", imagePoolJson: null}')"
  expect_eq "save $id" '{"ok":true,"value":null}' "$(ipc upsert_project_record "{\"record\":$record}")"
}

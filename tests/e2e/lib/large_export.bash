# A project whose export takes a while, and the wait for its archive phase, for the checks that
# stop or race an export while it writes. Needs lib/headless.bash and a started app.

# store_large_project <files>: files of text-like bytes (compressible, so the archive takes a
# while to write) in $T/media, and the project "big" whose video nodes use each of them.
store_large_project() {
  local files="$1" nodes="[]" record i
  mkdir -p "$T/media"
  for i in $(seq 1 "$files"); do
    head -c 7500000 /dev/urandom | base64 -w 76 >"$T/media/clip$i.mov"
    nodes="$(jq -c --arg p "$T/media/clip$i.mov" '. + [{data: {videoUrl: $p}}]' <<<"$nodes")"
  done
  record="$(jq -cn --arg nodes "$nodes" \
    '{id: "big", name: "Trip", createdAt: 1, updatedAt: 2, nodeCount: ($nodes | fromjson | length),
      nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: "{\"past\":[],\"future\":[]}", imagePoolJson: null}')"
  expect_eq "store" "null" "$(ipc_value upsert_project_record "{\"record\":$record}")"
}

# wait_for_archive_writing <job id> <files>: waits (at most 60 s) until the export writes its
# archive. The archive phase counts its entries from 1 again: the second "packing 2/<files>" is
# the archive's.
wait_for_archive_writing() {
  archive_writing() {
    [ "$(sed -n 's/^data: //p' "$T/events" | jq -r --arg job "$1" 'select(.payload.jobId == $job) | "\(.payload.stage) \(.payload.completed)/\(.payload.total)"' |
      grep -c "^packing 2/$2\$")" -ge 2 ]
  }
  wait_until 60 archive_writing "$1" "$2" || true
}

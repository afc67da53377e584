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

# start_export <job id> <project id> <destination>: the export, in the background; its client's
# id is in EXPORT_CLIENT and its answer goes to $T/export.<job id>.
start_export() {
  ipc export_project_bundle \
    "$(jq -cn --arg job "$1" --arg project "$2" --arg destination "$3" \
      '{projectId: $project, destinationPath: $destination, jobId: $job}')" >"$T/export.$1" 2>&1 &
  EXPORT_CLIENT=$!
}

# kill_app_mid_export: kills the application (SIGKILL) while the export that start_export began
# runs, waits for it and for the export's client, and closes the event stream.
kill_app_mid_export() {
  kill -KILL "$APP_PID"
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  wait "$EXPORT_CLIENT" 2>/dev/null || true
  close_event_stream
}

# store_image_project <images>: PNG images of noise, each 1100 x 1100 pixels (about 3.6 MB, which
# deflate cannot shrink, so the archive takes a while to write) in $T/images, and the project
# "pics" whose image nodes use each of them.
store_image_project() {
  local nodes record
  mkdir -p "$T/images"
  nodes="$(python3 - "$T/images" "$1" <<'PY'
import json, os, struct, sys, zlib
folder, count = sys.argv[1], int(sys.argv[2])
side = 1100
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
nodes = []
for i in range(1, count + 1):
    rows = b"".join(b"\0" + os.urandom(side * 3) for _ in range(side))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))
    path = os.path.join(folder, "shot%d.png" % i)
    with open(path, "wb") as f:
        f.write(png)
    nodes.append({"data": {"imageUrl": path}})
print(json.dumps(nodes))
PY
)"
  record="$(jq -cn --arg nodes "$nodes" \
    '{id: "pics", name: "Stills", createdAt: 1, updatedAt: 2, nodeCount: ($nodes | fromjson | length),
      nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: "{\"past\":[],\"future\":[]}", imagePoolJson: null}')"
  expect_eq "store" "null" "$(ipc_value upsert_project_record "{\"record\":$record}")"
}

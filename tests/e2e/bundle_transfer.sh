# Bundle export and import through the headless shell, checked with Info-ZIP's unzip and zipinfo:
# a project with a local PNG, the same PNG as a data URL and a web image goes out as one asset and
# comes back as a copy; an imported project cannot carry references to the importer's own files;
# and an export far over the size limit fails without holding its media in memory.
source "$(dirname "$0")/lib/headless.bash"
for tool in unzip zip bsdtar 7z; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
start_app

open_event_stream 120
stages() {  # stages <job id>: the progress of one job as "stage completed/total" words
  sed -n 's/^data: //p' "$T/events" |
    jq -r --arg j "$1" 'select(.payload.jobId == $j) | "\(.payload.stage) \(.payload.completed)/\(.payload.total)"' |
    paste -sd,
}
wait_for_stage() {  # wait_for_stage <job id> <stage>
  reached() { stages "$1" | grep "$2" >/dev/null; }
  wait_until 60 reached "$1" "$2" || true
}
store() {  # store <id> <nodes JSON>
  local record
  record="$(jq -cn --arg id "$1" --arg nodes "$2" \
    '{id: $id, name: "Trip", createdAt: 1, updatedAt: 2, nodeCount: ($nodes | fromjson | length),
      nodesJson: $nodes, edgesJson: "[]", viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}",
      historyJson: "{\"past\":[],\"future\":[]}", imagePoolJson: null}')"
  expect_eq "store $1" "null" "$(ipc_value upsert_project_record "{\"record\":$record}")"
}

mkdir -p "$T/media"
base64 -d >"$T/media/dot.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
sha="$(sha256sum "$T/media/dot.png" | cut -d' ' -f1)"
nodes="$(jq -cn --arg p "$T/media/dot.png" --arg d "data:image/png;base64,$(base64 -w0 "$T/media/dot.png")" \
  '[{id: "a", data: {imageUrl: $p}}, {id: "b", data: {imageUrl: $d}},
    {id: "c", data: {imageUrl: "https://example.com/remote.png"}}]')"
store p1 "$nodes"

# Export: one asset, one external-source warning, reading then packing.
summary="$(ipc_value export_project_bundle "{\"projectId\":\"p1\",\"destinationPath\":\"$T/out/b.zip\",\"jobId\":\"e\"}")"
expect_eq "asset count" "1" "$(jq .assetCount <<<"$summary")"
expect_eq "warnings" '[{"code":"external-source","message":"Remote media remains linked and was not downloaded.","path":null}]' \
  "$(jq -c .warnings <<<"$summary")"
wait_for_stage e "packing 1/1"
expect_eq "export events" "reading 0/1,packing 0/3,packing 1/3,packing 2/3,packing 1/1" "$(stages e)"
unzip -t "$T/out/b.zip" >"$T/unzip.txt" || { cat "$T/unzip.txt" >&2; fail "unzip -t refused the bundle"; }
grep -q "No errors detected" "$T/unzip.txt" || fail "unzip -t: $(cat "$T/unzip.txt")"
expect_eq "entry order" "manifest.json project.json assets/$sha.png" "$(zipinfo -1 "$T/out/b.zip" | paste -sd' ')"
zipinfo "$T/out/b.zip" | grep -E '(json|png)$' >"$T/zipinfo.txt"
expect_eq "fixed mode, method and time" "3" \
  "$(grep -cE '^-rw-r--r-- .* unx .* defN 80-Jan-01 00:00 ' "$T/zipinfo.txt")"
expect_eq "project entry" '{"record":' "$(unzip -p "$T/out/b.zip" project.json | head -c 10)"
# A second export differs only in the manifest's export time.
ipc_value export_project_bundle "{\"projectId\":\"p1\",\"destinationPath\":\"$T/out/b2.zip\",\"jobId\":\"e2\"}" >/dev/null
for entry in project.json "assets/$sha.png"; do
  cmp <(unzip -p "$T/out/b.zip" "$entry") <(unzip -p "$T/out/b2.zip" "$entry") || fail "$entry differs"
done
expect_eq "manifest apart from its time" \
  "$(unzip -p "$T/out/b.zip" manifest.json | jq -c 'del(.createdAt)')" \
  "$(unzip -p "$T/out/b2.zip" manifest.json | jq -c 'del(.createdAt)')"
expect_eq "listing apart from the manifest" "$(zipinfo "$T/out/b.zip" | grep -v manifest | tail -n +3 | head -n -1)" \
  "$(zipinfo "$T/out/b2.zip" | grep -v manifest | tail -n +3 | head -n -1)"

# Import as a new project.
result="$(ipc_value import_project_bundle "{\"path\":\"$T/out/b.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\" (copy)\",\"jobId\":\"i\"}")"
id="$(jq -r .project.id <<<"$result")"
[ "$id" != "p1" ] && [ -n "$id" ] || fail "import kept the id: $result"
expect_eq "imported name" '"Trip (copy)"' "$(jq -c .project.name <<<"$result")"
wait_for_stage i "done"
expect_eq "import events" "validating 0/1,extracting 0/1,committing 0/1,done 1/1" "$(stages i)"
expect_eq "imported asset" "$sha.png" "$(cd "$APP_DATA/portable-assets/$id" && ls -- */)"
expect_eq "staging left empty" "" "$(ls -A "$APP_DATA/portability-tmp")"
copy="$(ipc_value get_project_record "{\"projectId\":\"$id\"}" | jq -r .nodesJson)"
expect_eq "references into the import" "$sha.png $sha.png https://example.com/remote.png" \
  "$(jq -r '.[].data.imageUrl' <<<"$copy" | sed "s|^$APP_DATA/portable-assets/$id/[^/]*/||" | paste -sd' ')"
expect_eq "capital kind" "invalid-import-mode:unknown project import mode" \
  "$(ipc_error import_project_bundle "{\"path\":\"$T/out/b.zip\",\"mode\":{\"kind\":\"Replace\"},\"importedSuffix\":\"\",\"jobId\":\"r\"}")"

# The bundle unpacked and packed again by common archivers, which write a record for each folder:
# each copy imports; a stray file added to it is still refused.
mkdir -p "$T/unpacked" && (cd "$T/unpacked" && unzip -q "$T/out/b.zip")
(cd "$T/unpacked" && zip -q -r "$T/out/re-zip.zip" .)
(cd "$T/unpacked" && bsdtar --format zip -cf "$T/out/re-bsdtar.zip" manifest.json project.json assets)
(cd "$T/unpacked" && 7z a -tzip -bd "$T/out/re-7z.zip" . >/dev/null)
for tool in zip bsdtar 7z; do
  expect_eq "$tool wrote a folder record" "1" "$(zipinfo -1 "$T/out/re-$tool.zip" | grep -cx 'assets/')"
  result="$(ipc_value import_project_bundle "{\"path\":\"$T/out/re-$tool.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\" ($tool)\",\"jobId\":\"re-$tool\"}")"
  expect_eq "imported from $tool" "\"Trip ($tool)\"" "$(jq -c .project.name <<<"$result")"
done
printf 'hi' >"$T/unpacked/notes.txt"
(cd "$T/unpacked" && zip -q -r "$T/out/stray.zip" .)
expect_eq "stray file" "undeclared-entry:notes.txt" \
  "$(ipc_error import_project_bundle "{\"path\":\"$T/out/stray.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\"\",\"jobId\":\"stray\"}")"

# A bundle whose project names files of the importing machine.
printf 'secret' >"$T/secret.txt"
gift_bundle() {  # gift_bundle <zip> <nodes JSON>: a bundle without assets whose project has these nodes
  local B="$T/gift" count
  count="$(jq length <<<"$2")"
  rm -rf "$B" && mkdir -p "$B"
  cat >"$B/manifest.json" <<JSON
{"format":"velmora-project","schemaVersion":1,"appVersion":"0.1.36","createdAt":"1",
 "project":{"id":"s1","name":"Gift","nodeCount":$count},"assets":[]}
JSON
  jq -cn --arg nodes "$2" --argjson count "$count" \
    '{record: {createdAt: 1, edgesJson: "[]", historyJson: "{}", id: "s1", imagePoolJson: null,
               name: "Gift", nodeCount: $count, nodesJson: $nodes, updatedAt: 1,
               viewportJson: "{\"x\":0,\"y\":0,\"zoom\":1}"}, schemaVersion: 1}' >"$B/project.json"
  (cd "$B" && zip -q -X -D "$1" manifest.json project.json)
}
gift_bundle "$T/smuggle.zip" "$(jq -cn --arg f "file://$T/secret.txt" '[{data: {imageUrl: "/etc/hostname"}}, {data: {imageUrl: $f}}]')"
result="$(ipc_value import_project_bundle "{\"path\":\"$T/smuggle.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\"\",\"jobId\":\"s\"}")"
sid="$(jq -r .project.id <<<"$result")"
expect_eq "smuggling warnings" "missing-asset missing-asset" "$(jq -r '.warnings[].code' <<<"$result" | paste -sd' ')"
expect_eq "markers" "bundle-missing:///etc/hostname bundle-missing://file://$T/secret.txt" \
  "$(ipc_value get_project_record "{\"projectId\":\"$sid\"}" | jq -r .nodesJson | jq -r '.[].data.imageUrl' | paste -sd' ')"
summary="$(ipc_value export_project_bundle "{\"projectId\":\"$sid\",\"destinationPath\":\"$T/out/s.zip\",\"jobId\":\"s2\"}")"
expect_eq "nothing packed" "0" "$(jq .assetCount <<<"$summary")"
expect_eq "entries" "manifest.json project.json" "$(zipinfo -1 "$T/out/s.zip" | paste -sd' ')"

# The same through a place only the collecting walk reached before: a url inside a snapshot
# history below a reference image. Imported, then exported: no byte of the file goes out.
printf 'secret-%s' "$(head -c 12 /dev/urandom | base64)" >"$T/secret2.txt"
gift_bundle "$T/smuggle2.zip" "$(jq -cn --arg f "$T/secret2.txt" '[{data: {referenceImages: [{snapshotHistory: [{url: $f}]}]}}]')"
result="$(ipc_value import_project_bundle "{\"path\":\"$T/smuggle2.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\"\",\"jobId\":\"s3\"}")"
sid="$(jq -r .project.id <<<"$result")"
expect_eq "nested smuggling warning" "missing-asset" "$(jq -r '.warnings[].code' <<<"$result")"
summary="$(ipc_value export_project_bundle "{\"projectId\":\"$sid\",\"destinationPath\":\"$T/out/s2.zip\",\"jobId\":\"s4\"}")"
expect_eq "nothing packed from the nested place" "0" "$(jq .assetCount <<<"$summary")"
if unzip -p "$T/out/s2.zip" | grep -F "$(cat "$T/secret2.txt")" >/dev/null; then fail "the export carried the outside file"; fi

# A file of several deflate pieces (random bytes, then text) reads back whole with Info-ZIP.
head -c 2500000 /dev/urandom >"$T/media/mixed.mp4"
seq 1 400000 >>"$T/media/mixed.mp4"
store p2 "$(jq -cn --arg p "$T/media/mixed.mp4" '[{data: {videoUrl: $p}}]')"
ipc_value export_project_bundle "{\"projectId\":\"p2\",\"destinationPath\":\"$T/out/m.zip\",\"jobId\":\"m\"}" >/dev/null
unzip -t "$T/out/m.zip" >"$T/unzip.txt" || { cat "$T/unzip.txt" >&2; fail "unzip -t refused the pieced bundle"; }
grep -q "No errors detected" "$T/unzip.txt" || fail "unzip -t: $(cat "$T/unzip.txt")"
msha="$(sha256sum "$T/media/mixed.mp4" | cut -d' ' -f1)"
cmp <(unzip -p "$T/out/m.zip" "assets/$msha.mp4") "$T/media/mixed.mp4" || fail "the pieced entry differs"
expect_eq "pieced entry listed as deflated" "1" "$(zipinfo "$T/out/m.zip" | grep -cE "^-rw-r--r-- .* unx .* defN 80-Jan-01 00:00 assets/$msha.mp4$")"

# 30 videos of 200 MiB each (sparse, each with its own first bytes): the export fails on the size
# limit while the process stays small.
mkdir -p "$T/videos"
nodes="[]"
for i in $(seq 1 30); do
  printf 'clip %02d' "$i" >"$T/videos/v$i.mp4"
  truncate -s 200M "$T/videos/v$i.mp4"
  nodes="$(jq -c --arg p "$T/videos/v$i.mp4" '. + [{data: {videoUrl: $p}}]' <<<"$nodes")"
done
store big "$nodes"
expect_eq "size limit" "size-limit:bundle exceeds the expanded-size limit" \
  "$(ipc_error export_project_bundle "{\"projectId\":\"big\",\"destinationPath\":\"$T/out/big.zip\",\"jobId\":\"big\"}")"
peak_kib="$(app_peak_kib)"
echo "peak memory of the export: $peak_kib KiB"
[ "$peak_kib" -lt $((300 * 1024)) ] || fail "peak memory $peak_kib KiB is not under 300 MiB"
[ ! -e "$T/out/big.zip" ] || fail "a failed export left its destination"
rm -rf "$T/videos"

close_event_stream
stop_app
echo "ok"

# JianYing drafts through the headless shell: the draft root found from LOCALAPPDATA, a draft
# prepared from data URLs with its progress events, and the two draft files written into it.
source "$(dirname "$0")/lib/headless.bash"
ROOT="$T/lad/JianyingPro/User Data/Projects/com.lveditor.draft"
mkdir -p "$ROOT"
export LOCALAPPDATA="$T/lad"
unset APPDATA
start_app

expect_eq "root" "$(jq -cn --arg r "$ROOT" '$r')" "$(ipc_value detect_jianying_draft_root '{}')"

open_event_stream 20

# A 1x1 PNG and a WAV of 0.5 s (byte rate 8,000, 4,000 data bytes).
png="iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="
{
  printf 'RIFF\xc4\x0f\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x40\x1f\x00\x00\x01\x00\x08\x00data\xa0\x0f\x00\x00'
  head -c 4000 /dev/zero
} >"$T/voice.wav"
wav="$(base64 -w0 "$T/voice.wav")"
args="$(jq -cn --arg root "  $ROOT  " --arg png "data:image/png;base64,$png" \
  --arg wav "data:audio/wav;base64,$wav" \
  '{draftRootDir: $root, draftName: "  a:b/c?  ", jobId: "j1",
    materials: [{sourceId: "n1", kind: "image", source: $png, fileNameStem: "frame"},
                ["n2", "audio", $wav, "../../evil"]]}')"
prepared="$(ipc_value prepare_jianying_draft "$args")"
expect_eq "folder" "$(jq -cn --arg f "$ROOT/a b c" '[$f, "a b c"]')" \
  "$(jq -c '[.draftFolderPath, .draftFolderName]' <<<"$prepared")"
expect_eq "materials" '[["n1","frame.png",1,1,null],["n2","evil.wav",null,null,500000]]' \
  "$(jq -c '[.materials[] | [.sourceId, (.absolutePath | split("/") | last), .width, .height, .durationMicros]]' <<<"$prepared")"
expect_eq "files" "$(printf 'evil.wav\nframe.png')" "$(ls -A "$ROOT/a b c/materials")"
expect_eq "nothing outside" "a b c" "$(ls -A "$ROOT")"

two_events() { [ "$(grep -c '^data: ' "$T/events")" -ge 2 ]; }
wait_until 30 two_events || true
close_event_stream
expect_eq "events" "$(printf '%s\n' \
  '{"event":"jianying-export-progress","payload":{"jobId":"j1","completed":1,"total":2,"currentName":"frame"}}' \
  '{"event":"jianying-export-progress","payload":{"jobId":"j1","completed":2,"total":2,"currentName":"../../evil"}}')" \
  "$(sed -n 's/^data: //p' "$T/events")"

# The draft files, then one too large: the earlier content stays.
folder="$(jq -r .draftFolderPath <<<"$prepared")"
expect_eq "write" "null" "$(ipc_value write_jianying_draft_files "$(jq -cn --arg f "$folder" \
  '{draftFolderPath: $f, draftContentJson: "{\"tracks\":[]}", draftMetaInfoJson: "{}"}')")"
expect_eq "content" '{"tracks":[]}' "$(cat "$folder/draft_content.json")"
head -c 16777217 /dev/zero | tr '\0' 'a' >"$T/big"
jq -cn --arg f "$folder" --rawfile c "$T/big" \
  '{draftFolderPath: $f, draftContentJson: $c, draftMetaInfoJson: "{}"}' >"$T/big.json"
expect_eq "too large" "draft_content.json 超过大小上限" \
  "$(curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
       --data-binary "@$T/big.json" "$BASE/__ipc/write_jianying_draft_files" | jq -r .error)"
expect_eq "content kept" '{"tracks":[]}' "$(cat "$folder/draft_content.json")"
expect_eq "no partial files" "$(printf 'draft_content.json\ndraft_meta_info.json\nmaterials')" "$(ls -A "$folder")"
echo "ok"

# Hostile bodies and texts against the running headless shell: JSON nested far too deep, outside
# texts that try to forge log records, and a key given twice where the reader refuses that.
source "$(dirname "$0")/lib/headless.bash"

# A stand-in ppio service whose image URL tries to forge a record of its own.
MOCK="${VELMORA_BUILD_DIR:?}/tests/mock_http_server"
cat >"$T/script.json" <<'JSON'
{"routes": [{"method": "POST", "path": "/v3/gemini-3.1-flash-image-text-to-image",
  "replies": [{"json": {"image_urls": ["https://r/p.png\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FROM SERVICE"]}}]}]}
JSON
"$MOCK" --script "$T/script.json" --port-file "$T/mock.port" --log "$T/mock.log" >/dev/null 2>&1 &
MOCK_PID=$!
trap 'kill -TERM "$MOCK_PID" 2>/dev/null || true; cleanup' EXIT
wait_until 60 test -s "$T/mock.port" || fail "the mock service did not start"
export VELMORA_PPIO_BASE_URL="http://127.0.0.1:$(tr -d '\n' <"$T/mock.port")"
export NO_PROXY="127.0.0.1,localhost" no_proxy="127.0.0.1,localhost"
start_app

alive() { kill -0 "$APP_PID" 2>/dev/null || fail "the application died: $1"; }
post_file() {  # post_file <command> <file>: prints the reply object
  curl -sS -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data-binary "@$2" "$BASE/__ipc/$1"
}
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# A body nested 100,000 deep, and a deep member followed by another one.
{ repeat '[' 100000; repeat ']' 100000; } >"$T/deep.json"
expect_eq "deep body" "false" "$(post_file frontend_ready "$T/deep.json" | jq .ok)"
alive "deep body"
{ printf '{"a":'; repeat '[' 60000; printf ',"b":1}'; } >"$T/member.json"
expect_eq "deep member" "false" "$(post_file frontend_ready "$T/member.json" | jq .ok)"
alive "deep member"

# A project record whose history text holds a 100,000-deep array before another member.
{
  printf '{"record":{"id":"p1","name":"n","createdAt":1,"updatedAt":2,"nodeCount":0,'
  printf '"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{\\"a\\":'
  repeat '[' 100000
  repeat ']' 100000
  printf ',\\"b\\":1}","imagePoolJson":null}}'
} >"$T/record.json"
post_file upsert_project_record "$T/record.json" | jq -e 'has("ok")' >/dev/null || fail "no reply to the deep record"
alive "deep history"
expect_eq "next command" "null" "$(ipc_value frontend_ready)"

# A name given twice inside an object that more members follow: the body is parsed before the
# command is looked at, and every way in keeps the process and answers the next command.
printf '%s' '{"x":{"a":1,"a":2},"jobId":"j"}' >"$T/repeat.json"
expect_eq "repeated name in a body" "true" "$(post_file cancel_portability_operation "$T/repeat.json" | jq .ok)"
alive "repeated name in a body"
expect_eq "command after the repeat" "null" "$(ipc_value frontend_ready)"
history='{"o":{"a":1,"a":2},"b":1}'
ipc_value upsert_project_record "$(jq -cn --arg h "$history" '{record:{id:"p2",name:"n",createdAt:1,updatedAt:2,nodeCount:0,nodesJson:"[]",edgesJson:"[]",viewportJson:"{}",historyJson:$h,imagePoolJson:null}}')" >/dev/null
alive "repeated name in a history"
expect_eq "saved history" "true" "$(ipc_value get_project_record '{"projectId":"p2"}' | jq '.historyJson | fromjson | .o.a == 2 and .b == 1')"
ipc_value create_generation_job '{"request":{"jobId":"rep","mediaType":"image","providerId":"p","pollDescriptor":{"o":{"a":1,"a":2},"b":1}}}' >/dev/null
alive "repeated name in a poll descriptor"
expect_eq "listed job" "2" "$(ipc_value list_generation_jobs '{}' | jq '[.[] | select(.job_id == "rep")][0].poll_descriptor.o.a')"
expect_eq "read job" "1" "$(ipc_value get_generation_job_record '{"jobId":"rep"}' | jq '.poll_descriptor.b')"

# Outside texts with line breaks and escape bytes stay inside their own record.
forged=$'x\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FORGED LINE\x1b[31m'
ipc set_api_key "$(jq -cn --arg p "$forged" '{provider:$p, apiKey:"k"}')" >/dev/null
# A line break and an escape byte in an asset path reach the handler, which refuses the path and
# logs it as one escaped field.
expect_eq "asset path with a line break" "403" \
  "$(get "/asset/$(uri '/etc/x')%0A2026-01-01T00:00:00Z%20ERROR%20forged" -o /dev/null -w '%{http_code}')"
expect_eq "asset path with an escape" "403" \
  "$(get "/asset/$(uri '/etc/x y')%1B%5B31m" -o /dev/null -w '%{http_code}')"
# A prompt, size and aspect ratio that the page sends, logged by the ppio client.
ipc_value set_api_key '{"provider":"ppio","apiKey":"K"}' >/dev/null
ipc_value generate_image "$(jq -cn --arg p "$forged" \
  '{request:{prompt:$p, model:"ppio/gemini-3.1-flash", size:("1K\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: SIZE"), aspect_ratio:"1:1"}}')" >/dev/null
# Its records are awaited (a loaded machine writes them late), not expected after a fixed pause.
all_logged() {
  records="$(ipc_value read_diagnostic_logs '{"query":{"limit":1000}}')"
  jq -e '[.entries[] | .message | select(contains("providers::ppio"))] as $m
    | all("FROM SERVICE", "velmora_lib::forged: SIZE", "prompt: x"; . as $t | any($m[]; contains($t)))' \
    <<<"$records" >/dev/null
}
wait_until 30 all_logged || true
for text in "FROM SERVICE" "velmora_lib::forged: SIZE" "prompt: x"; do
  expect_eq "ppio record holding \"$text\"" "true" \
    "$(jq --arg t "$text" '[.entries[] | select((.source | endswith("providers::ppio")) and (.message | contains($t)))] | length > 0' <<<"$records")"
done
expect_eq "forged records" "0" "$(jq '[.entries[] | select(.source == "velmora_lib::forged" or (.timestamp // "" | startswith("2026-01-01T00:00:00")))] | length' <<<"$records")"
expect_eq "escaped provider" "1" "$(jq '[.entries[] | select(.message | contains("provider: x\\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FORGED LINE\\u{1b}[31m"))] | length' <<<"$records")"
expect_eq "escaped asset path" "1" "$(jq '[.entries[] | select((.message | contains("asset protocol not configured")) and (.message | endswith(" y\\u{1b}[31m")))] | length' <<<"$records")"
if log_text | grep $'\x1b' >/dev/null; then fail "an escape byte reached the log"; fi

# The query record of the log reader refuses a key given twice.
expect_eq "duplicate key" "invalid args \`query\` for command \`read_diagnostic_logs\`: duplicate field \`limit\`" \
  "$(ipc_error read_diagnostic_logs '{"query":{"limit":1,"limit":2}}')"
expect_eq "keys of other commands" "null" "$(ipc_value frontend_ready '{"a":1,"a":2}')"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

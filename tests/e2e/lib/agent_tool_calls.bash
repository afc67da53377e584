# Canvas tool calls of managed sessions with a real agent whose model API is the loopback stand-in
# (model_api_stand_in.mjs): the model calls the tools a turn plans, each call reaches the page,
# and the page approves or denies it as the user would.
#
#   source "$(dirname "$0")/lib/headless.bash"; source "$(dirname "$0")/lib/agent_tool_calls.bash"
#   start_model_api; <the agent pointed at $API_BASE>; start_app; open_event_stream 600
#   check_canvas_tool_calls codex|claude

# Starts the stand-in; sets API (its folder), API_PID and API_BASE (http://127.0.0.1:<port>). It
# is ended by its id on every way out.
start_model_api() {
  API="$T/model-api"
  mkdir -p "$API"
  node "$VELMORA_SOURCE_DIR/tests/e2e/lib/model_api_stand_in.mjs" "$API" &
  API_PID=$!
  trap 'kill "$API_PID" 2>/dev/null || true; cleanup' EXIT
  wait_until 60 test -s "$API/port" || fail "the model API stand-in did not start"
  API_BASE="http://127.0.0.1:$(cat "$API/port")"
}

# The pinned Codex (use_pinned_agent) behind a wrapper first on PATH that points its app-server at
# the stand-in (the application clears the environment, so the address is written into the
# wrapper itself), signed in with an API key made for the run ($KEY) that Codex writes to
# $HOME/.codex/auth.json itself. Shell lines given here run in the wrapper first.
use_offline_codex() {  # use_offline_codex [wrapper lines]
  mkdir -p "$T/bin"
  cat >"$T/bin/codex" <<WRAPPER
#!/bin/sh
${1:-}
case "\$1" in
  app-server|debug) exec "$T/pinned/codex" "\$@" -c 'openai_base_url="$API_BASE/v1"' ;;
esac
exec "$T/pinned/codex" "\$@"
WRAPPER
  chmod +x "$T/bin/codex"
  export PATH="$T/bin:$PATH"
  KEY="sk-e2e-offline-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf '%s' "$KEY" | codex login --with-api-key >/dev/null 2>&1 || fail "codex login --with-api-key failed"
  [ -f "$HOME/.codex/auth.json" ] || fail "codex wrote no credential"
}

# The bodies of the model requests so far, one JSON value a line.
model_requests() {
  jq -c 'select(.method == "POST" and (.url | split("?")[0] | endswith("/responses") or endswith("/v1/messages")))
    | .body | fromjson' "$API/requests.jsonl" 2>/dev/null || true
}
# Every tool result the model has been sent so far, as text: the function and custom tool call
# outputs of the Responses API and the tool results of the Messages API.
tool_outputs() {
  model_requests | jq -r '((.input // [])[] | select(.type == "function_call_output" or .type == "custom_tool_call_output") | .output | tostring),
    ((.messages // [])[] | .content | arrays | .[] | select(.type == "tool_result") | .content | tostring)'
}

# The processes started for a managed session: those given its id in the broker's variables (one
# grep reads every environment, which stays quick on a loaded machine).
session_pids() {  # session_pids <session>
  grep -lsxzF "STORYBOARD_EXTERNAL_AGENT_SESSION=$1" /proc/[0-9]*/environ | cut -d/ -f3 || true
}

plan_tool_calls() {  # plan_tool_calls <json array of {"tool", "arguments"}>
  printf '%s' "$1" >"$API/calls"
  echo call >"$API/mode"
}

start_session() {  # start_session <runtime> <tools json>: prints the session id
  ipc_value start_external_agent_session "$(jq -nc --arg r "$1" --argjson t "$2" \
    '{request: {runtime: $r, tools: $t}}')" | jq -r .sessionId
}
send_turn_to() {  # send_turn_to <session> <prompt>: prints the turn id
  ipc_value send_external_agent_turn "$(jq -nc --arg s "$1" --arg p "$2" \
    '{request: {sessionId: $s, prompt: $p}}')" | jq -r .turnId
}
resolve_call() {  # resolve_call <session> <call id> <approved|denied> [result json]
  ipc_value external_agent_resolve_tool_call "$(jq -nc --arg s "$1" --arg c "$2" --arg o "$3" \
    --argjson r "${4:-null}" '{request: {sessionId: $s, callId: $c,
      resolution: ({outcome: $o, revision: 7} + (if $r == null then {} else {result: $r} end))}}')" >/dev/null
}
turn_events() {  # turn_events <turn>: each event of the turn as [kind, message, data]
  agent_events | jq -c "select(.turnId == \"$1\") | [.kind, .message, .data]"
}
# The n-th call (from 1) of a turn that reaches the page, once it has.
tool_request() {  # tool_request <turn> <n> [seconds]
  local found="" deadline=$((SECONDS + ${3:-60}))
  while :; do
    found="$(agent_events | jq -c "select(.kind == \"toolRequested\" and .turnId == \"$1\")" | sed -n "${2}p")"
    [ -n "$found" ] || [ "$SECONDS" -ge "$deadline" ] && break
    # A turn that ended without the call will not make it.
    agent_events | jq -e "select(.turnId == \"$1\" and (.kind == \"completed\" or .kind == \"error\"))" \
      >/dev/null && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "call $2 of turn $1 never reached the page; the turn's events:
$(turn_events "$1")
the tool results the agent sent its model:
$(tool_outputs)"
  printf '%s' "$found"
}
turn_end() {  # turn_end <turn> [seconds]: the turn's completed event
  wait_for_event ".turnId == \"$1\" and (.kind == \"completed\" or .kind == \"error\" or .kind == \"canceled\")" \
    "${2:-60}" | jq -ce "select(.kind == \"completed\")" ||
    fail "turn $1 did not complete: $(turn_events "$1")"
}

# The checks, for one runtime: a call approved reaches the model with its result, a call denied
# reaches it with the application's denial and shows on the page as denied, and tools named with
# dots, dashes and capital letters all reach the page.
check_canvas_tool_calls() {  # check_canvas_tool_calls <codex|claude>
  local runtime="$1" session turn call id end marker
  session="$(start_session "$runtime" '[
    {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object","properties":{"nodeId":{"type":"string"}}}},
    {"name":"canvas.update","description":"Updates a node","inputSchema":{"type":"object","properties":{"nodeId":{"type":"string"},"title":{"type":"string"}}}}]')"

  # Approved: the page is asked, and the model gets the page's result.
  marker="opening-scene-$RANDOM$RANDOM"
  plan_tool_calls '[{"tool":"canvas.read","arguments":{"nodeId":"n1"}}]'
  turn="$(send_turn_to "$session" "Read node n1")"
  call="$(tool_request "$turn" 1 180)"
  expect_eq "the requested call" '["canvas.read",{"nodeId":"n1"},true]' \
    "$(jq -c '[.toolCall.name, .toolCall.input, .toolCall.requiresApproval]' <<<"$call")"
  resolve_call "$session" "$(jq -r .toolCall.callId <<<"$call")" approved "{\"title\":\"$marker\"}"
  end="$(turn_end "$turn")"
  tool_outputs | grep -F -- "$marker" >/dev/null || fail "the model never got the approved result: $(tool_outputs)"
  [ -z "$(agent_events | jq -c "select(.turnId == \"$turn\" and .data.status == \"failed\")")" ] ||
    fail "an approved call shown as failed: $(agent_events | jq -c "select(.turnId == \"$turn\")")"
  echo "approved call: $(jq -c .toolCall <<<"$call"); end: $end"

  # Denied: the model gets the application's denial, and the page shows the call as denied.
  plan_tool_calls '[{"tool":"canvas.update","arguments":{"nodeId":"n1","title":"Dawn"}}]'
  turn="$(send_turn_to "$session" "Rename node n1")"
  call="$(tool_request "$turn" 1)"
  id="$(jq -r .toolCall.callId <<<"$call")"
  expect_eq "the requested call" '["canvas.update",{"nodeId":"n1","title":"Dawn"}]' \
    "$(jq -c '[.toolCall.name, .toolCall.input]' <<<"$call")"
  resolve_call "$session" "$id" denied
  turn_end "$turn" >/dev/null
  tool_outputs | grep -F -- "canvas_tool_denied" >/dev/null || fail "the model never got the denial: $(tool_outputs)"
  expect_eq "the call resolved as denied" '"denied"' \
    "$(agent_events | jq -c "select(.kind == \"toolResolved\" and .data.callId == \"$id\") | .data.outcome")"
  local failed
  failed="$(agent_events | jq -c "select(.turnId == \"$turn\" and .kind == \"progress\" and .data.status == \"failed\")")"
  [ -n "$failed" ] || fail "the denied call is not shown as failed: $(agent_events | jq -c "select(.turnId == \"$turn\")")"
  grep -qF -- "The application denied this Canvas operation." <<<"$failed" ||
    fail "the failed call does not say why: $failed"
  expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"

  # Names with dots, dashes, capital letters and underscores: every one reaches the page under its
  # own name, one after the other in one turn.
  local names='["canvas.node.read","Canvas-Write","NODE_list.v2"]' name n=0
  session="$(start_session "$runtime" "$(jq -c 'map({name: ., description: "A canvas tool", inputSchema: {type: "object"}})' <<<"$names")")"
  plan_tool_calls "$(jq -c 'map({tool: ., arguments: {}})' <<<"$names")"
  turn="$(send_turn_to "$session" "Use every tool")"
  for name in $(jq -r '.[]' <<<"$names"); do
    n=$((n + 1))
    call="$(tool_request "$turn" "$n")"
    expect_eq "call $n" "\"$name\"" "$(jq -c .toolCall.name <<<"$call")"
    resolve_call "$session" "$(jq -r .toolCall.callId <<<"$call")" approved "{\"n\":$n}"
  done
  turn_end "$turn" >/dev/null
  expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"
  echo "every tool name reached the page: $names"
}

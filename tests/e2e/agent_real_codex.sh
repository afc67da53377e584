# A managed session against the real Codex app-server pinned in tests/e2e, offline in a network
# namespace of its own: the session starts, a turn ends with one clear error event once the
# app-server has given up retrying (its retries are no error events), and cancel leaves no
# credential copy, no turn folder and no process. Offline, the app-server retries for about 160 s
# before its final error, so this check takes about three minutes.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real Codex check" "$@"
source "$(dirname "$0")/lib/headless.bash"
use_pinned_agent "$T/bin" codex

# An API-key sign-in, made by Codex itself; the key reaches no answer, event or log.
KEY="sk-e2e-offline-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s' "$KEY" | codex login --with-api-key >/dev/null 2>&1 || fail "codex login --with-api-key failed"
[ -f "$HOME/.codex/auth.json" ] || fail "codex wrote no credential"

start_app
open_event_stream 280
agent_events() { sed -n 's/^data: //p' "$T/events" | jq -c 'select(.event == "external-agent-event") | .payload'; }
wait_for_event() {  # wait_for_event <jq filter> <seconds>: prints the first matching event
  local found=""
  for _ in $(seq 1 $(($2 * 10))); do
    found="$(agent_events | jq -c "select($1)" | head -n 1)"
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no event matching $1; events: $(agent_events)"
  printf '%s' "$found"
}

status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0] | [.status, .installed, .compatible, .authenticated]')"
expect_eq "codex probe" '["ready",true,true,true]' "$status"

info="$(ipc_value start_external_agent_session '{"request":{"runtime":"codex","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]}}')"
session="$(jq -r .sessionId <<<"$info")"
expect_eq "session" '["codex","ready"]' "$(jq -c '[.runtime, .status]' <<<"$info")"
[ "$(jq -r .providerSessionId <<<"$info")" != null ] || fail "no Codex thread id: $info"
server_pids() {  # the app-server's processes: those whose working folder is the session's
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
workspace="$(find "$T/state" "$T/data" -type d -name 'codex-session-*' -prune | head -n 1)"
[ -n "$workspace" ] || fail "no Codex workspace"
[ -n "$(server_pids "$workspace")" ] || fail "no app-server runs in $workspace"

turn="$(ipc_value send_external_agent_turn "{\"request\":{\"sessionId\":\"$session\",\"prompt\":\"Say hello\"}}")"
turn_id="$(jq -r .turnId <<<"$turn")"
error="$(wait_for_event ".kind == \"error\" and .sessionId == \"$session\"" 240)"
# Whatever follows the final error belongs to the same end of the turn.
sleep 2
errors="$(agent_events | jq -c "select(.kind == \"error\" and .sessionId == \"$session\")" | wc -l)"
expect_eq "error events" "1" "$errors"
expect_eq "error turn" "\"$turn_id\"" "$(jq -c .turnId <<<"$error")"
[ -n "$(jq -r '.message // empty' <<<"$error")" ] || fail "the error says nothing: $error"
expect_eq "retries logged" "true" "$([ "$(log_count 'Codex will retry after an error')" -gt 0 ] && echo true || echo false)"

expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"
for _ in $(seq 1 100); do [ -z "$(server_pids "$workspace")" ] && break; sleep 0.1; done
[ -z "$(server_pids "$workspace")" ] || fail "Codex processes outlived the session: $(server_pids "$workspace")"
credentials="$(find "$T" -name auth.json -not -path "$HOME/.codex/auth.json")"
[ -z "$credentials" ] || fail "credential copies left: $credentials"
[ -z "$(find "$workspace" -maxdepth 1 -name 'turn-*')" ] || fail "turn folders left in $workspace"
[ -z "$(find "$TMPDIR" -maxdepth 1 -name 'storyboard-codex-diagnostic-*')" ] || fail "probe homes left"
! grep -rqF -- "$KEY" "$T/events" "$T/stderr" "$T/stdout" || fail "the API key was shown"
[ "$(log_count "$KEY")" = 0 ] || fail "the API key was logged"

close_event_stream
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

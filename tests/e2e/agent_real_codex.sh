# A managed session against the real Codex app-server pinned in tests/e2e, offline in a network
# namespace of its own: the probe counts its API-key sign-in, the session starts, a turn starts
# and the app-server's retries are logged but are no error events, and cancel leaves no
# credential copy, no turn folder and no process.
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

status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0] | [.status, .installed, .compatible, .authenticated]')"
expect_eq "codex probe" '["ready",true,true,true]' "$status"

info="$(ipc_value start_external_agent_session '{"request":{"runtime":"codex","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]}}')"
session="$(jq -r .sessionId <<<"$info")"
expect_eq "session" '["codex","ready"]' "$(jq -c '[.runtime, .status]' <<<"$info")"
[ "$(jq -r .providerSessionId <<<"$info")" != null ] || fail "no Codex thread id: $info"
echo "session started: $info"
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
wait_for_event ".kind == \"turnStarted\" and .turnId == \"$turn_id\"" 60 >/dev/null
# Offline the app-server reconnects again and again; each retry is logged, none is an error event
# (its final error comes only after several minutes, which this check does not wait for).
for _ in $(seq 1 120); do [ "$(log_count 'Codex will retry after an error')" -ge 2 ] && break; sleep 1; done
[ "$(log_count 'Codex will retry after an error')" -ge 2 ] || fail "no retries logged; events: $(agent_events)"
errors="$(agent_events | jq -c "select(.kind == \"error\" and .sessionId == \"$session\")" | wc -l)"
expect_eq "error events while the app-server retries" "0" "$errors"

expect_eq "cancel" "null" "$(ipc_value cancel_external_agent_session "{\"sessionId\":\"$session\"}")"
expect_eq "canceled turn" "\"$turn_id\"" "$(wait_for_event ".kind == \"canceled\"" 30 | jq -c .turnId)"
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

# A second instance on the same data folder, with the real Codex pinned in tests/e2e (offline, its
# model API the loopback stand-in): started while the first instance's runtime probe runs, it
# leaves the probe's isolated home alone, so the probe still answers ready; started while the
# first's Codex session is mid-turn, it leaves that session's credential copy alone. Once the
# first instance is killed, the next start sweeps the copy it left.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the real Codex second-instance check" "$@"
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/agent_tool_calls.bash"
use_pinned_agent "$T/pinned" codex
start_model_api
FIRST_PID=""
trap 'kill "$API_PID" 2>/dev/null || true
  if [ -n "$FIRST_PID" ]; then kill -KILL "$FIRST_PID" 2>/dev/null || true; fi
  cleanup' EXIT

# The Codex the application finds: the pinned one, pointed at the stand-in. While $HOLD/armed is
# there, each probe command first waits for $HOLD/release, at most 4 s (the application gives each
# 6 s), and notes in $HOLD/held where it waited and whether the release came: so the probe's home
# stays in use across the start of the second instance, however long that start takes up to
# three waits.
HOLD="$T/hold"
mkdir -p "$HOLD"
use_offline_codex "HOLD='$HOLD'
$(cat <<'LINES'
hold() {
  [ -e "$HOLD/armed" ] && [ ! -e "$HOLD/release" ] || return 0
  echo "waits in $1" >>"$HOLD/held"
  end=$(($(date +%s) + 4))
  while [ ! -e "$HOLD/release" ] && [ "$(date +%s)" -lt "$end" ]; do sleep 0.1; done
  if [ -e "$HOLD/release" ]; then echo "released in $1" >>"$HOLD/held"; fi
}
case "$1 ${2:-}" in
  "--version "*) hold version ;;
  "app-server --help") hold help ;;
  "login status") hold login ;;
esac
LINES
)"
USER_AUTH="$HOME/.codex/auth.json"

start_app
FIRST_PID="$APP_PID" FIRST_TOKEN="$TOKEN" FIRST_BASE="$BASE"
on_first() { APP_PID="$FIRST_PID" TOKEN="$FIRST_TOKEN" BASE="$FIRST_BASE" "$@"; }
start_second() {  # returns once its start-up, sweeps included, is over (its information file)
  mv "$T/stderr" "$T/stderr.$1"
  start_app
}
stop_second() {
  stop_app
  expect_eq "the second instance's exit code" "0" "$EXIT_CODE"
}
probe_homes() { find "$T" -type d -name 'storyboard-codex-diagnostic-*' -prune 2>/dev/null; }

# The probe held while the second instance starts. A start that comes only after the last wait
# proves nothing, so the round is tried again, up to three times.
for round in 1 2 3; do
  rm -f "$HOLD/held" "$HOLD/release"
  touch "$HOLD/armed"
  on_first ipc diagnose_external_agent_runtimes '{}' >"$T/probe.json" &
  probe_request=$!
  wait_until 60 grep -qs '^waits in version' "$HOLD/held" || fail "the probe never ran codex"
  [ -n "$(probe_homes)" ] || fail "no probe home while the probe runs"
  start_second "probe-$round"
  touch "$HOLD/release"
  wait "$probe_request" || fail "the probe request failed"
  rm "$HOLD/armed"
  stop_second
  echo "round $round: $(tr '\n' ';' <"$HOLD/held")"
  grep -qs '^released in' "$HOLD/held" && break
  [ "$round" != 3 ] || fail "the second instance never started while the probe was held"
done
expect_eq "the probe during the second start" '["ready",true,true,true,null]' \
  "$(jq -c '.value[0] | [.status, .installed, .compatible, .authenticated, .message]' "$T/probe.json")"
expect_eq "probe homes after the probe" "" "$(probe_homes)"

# A Codex session of the first instance, mid-turn: the model has the turn's request and does not
# answer.
on_first open_event_stream 600
echo hang >"$API/mode"
session="$(on_first start_session codex '[{"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]')"
workspace="$(find "$T/data" "$T/state" -type d -name 'codex-session-*' -prune | head -n 1)"
[ -n "$workspace" ] || fail "no Codex workspace"
copy="$workspace/codex-home/auth.json"
cmp -s "$USER_AUTH" "$copy" || fail "the session has no copy of the credential"
asked="$(model_requests | wc -l)"
turn="$(on_first send_turn_to "$session" "Wait")"
wait_for_event ".kind == \"turnStarted\" and .turnId == \"$turn\"" 60 >/dev/null
model_asked() { [ "$(model_requests | wc -l)" -gt "$asked" ]; }
wait_until 120 model_asked || fail "the turn never reached the model"
agents="$(session_pids "$session")"
[ -n "$agents" ] || fail "no process of the session"

start_second session
cmp -s "$USER_AUTH" "$copy" || fail "the second start removed the running session's credential copy"
for p in $agents; do kill -0 "$p" 2>/dev/null || fail "the session's process $p ended"; done
expect_eq "the first's session after the second start" '[]' \
  "$(agent_events | jq -sc "map(select(.sessionId == \"$session\" and (.kind == \"error\" or .kind == \"canceled\")))")"
stop_second

# The first instance killed: nothing holds its session's folder any more, and the next start
# sweeps the copy it left (the folder, a conversation that may be resumed, stays).
close_event_stream
kill -KILL "$FIRST_PID"
wait "$FIRST_PID" 2>/dev/null || true
FIRST_PID=""
agents_gone() { [ -z "$(session_pids "$session")" ]; }
wait_until 30 agents_gone || fail "the session's processes outlived the first instance: $(session_pids "$session")"
[ -e "$copy" ] || fail "the killed instance's copy is gone before any sweep"
start_second after-kill
[ ! -e "$copy" ] || fail "the start after the kill kept the credential copy of a session nobody runs"
[ -d "$workspace/codex-home" ] || fail "the swept conversation's folder is gone"
stop_second
echo "ok"

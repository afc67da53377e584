# Agent runtime diagnosis through the headless shell started with a cleared environment: nothing
# installed, then the stand-in agents of tests/fixtures/bin first on PATH in several scenarios.
source "$(dirname "$0")/lib/headless.bash"
STAND_INS="$VELMORA_SOURCE_DIR/tests/fixtures/bin"
mkdir -p "$T/bin"
cp "$STAND_INS/claude" "$STAND_INS/codex" "$STAND_INS/stand_in_record.sh" "$T/bin/"
REC="$HOME/stand-in"

# The application sees only these variables plus one that must never reach an agent.
start_clean() {  # start_clean <PATH>
  start_app env -i PATH="$1" HOME="$HOME" TMPDIR="$TMPDIR" PRIVATE_PROBE_VALUE=not-for-agents
}
diagnose() { ipc_value diagnose_external_agent_runtimes '{}'; }
leftover_folders() { find "$TMPDIR" -maxdepth 1 -name 'storyboard-codex-diagnostic-*' | wc -l; }

# Neither agent installed.
start_clean /usr/bin:/bin
reply="$(diagnose)"
expect_eq "not installed" \
  '[{"runtime":"codex","installed":false,"compatible":false,"authenticated":false,"version":null,"executableName":null,"status":"notInstalled","message":"codex CLI was not found. Install it from the provider'"'"'s official documentation, then retry detection."},{"runtime":"claude","installed":false,"compatible":false,"authenticated":false,"version":null,"executableName":null,"status":"notInstalled","message":"claude CLI was not found. Install it from the provider'"'"'s official documentation, then retry detection."}]' \
  "$reply"
stop_app

# The user's own Codex home, which the probe may read but never change.
mkdir -p "$HOME/.codex" "$REC"
echo '{"tokens":"stand-in"}' >"$HOME/.codex/auth.json"
echo 'model = "x"' >"$HOME/.codex/config.toml"
codex_home_state() { (cd "$HOME/.codex" && find . -printf '%p %s %m %T@\n' | sort && cat ./*); }
before="$(codex_home_state)"

start_clean "$T/bin:/usr/bin:/bin"
scenario() {  # scenario <claude lines> <codex lines>
  printf '%s' "$1" >"$REC/claude.scenario"
  printf '%s' "$2" >"$REC/codex.scenario"
  rm -rf "$REC/calls"
}
summary() { jq -c '[.[] | [.runtime, .status, .version, .executableName, .authenticated]]'; }

scenario "" ""
reply="$(diagnose)"
expect_eq "ready" '[["codex","ready","0.46.0","codex",true],["claude","ready","2.1.3","claude",true]]' \
  "$(summary <<<"$reply")"
expect_eq "ready messages" '[null,null]' "$(jq -c '[.[].message]' <<<"$reply")"

# Only the allow-list, NO_COLOR, TERM and (for Codex) CODEX_HOME reach the agents; standard input
# is the null device and nothing beyond the standard streams and the script itself is open.
allowed='^(PATH|HOME|USER|USERPROFILE|APPDATA|LOCALAPPDATA|SystemRoot|WINDIR|ComSpec|TEMP|TMP|TMPDIR|LANG|LC_ALL|NO_COLOR|TERM|CODEX_HOME)$'
calls=("$REC"/calls/*)
expect_eq "recorded calls" "6" "${#calls[@]}"
for call in "${calls[@]}"; do
  names="$(sed -n '/^env:$/,/^fds:$/p' "$call" | sed '1d;$d' | cut -d= -f1)"
  expect_eq "only allowed variables in $call" "" "$(grep -Ev "$allowed" <<<"$names" || true)"
  expect_eq "NO_COLOR in $call" "NO_COLOR=1" "$(grep -x 'NO_COLOR=1' "$call")"
  expect_eq "TERM in $call" "TERM=dumb" "$(grep -x 'TERM=dumb' "$call")"
  expect_eq "stdin in $call" "0 /dev/null" "$(grep -x '0 .*' "$call")"
  extra="$(sed -n '/^fds:$/,$p' "$call" | sed 1d | grep -Ev '^[012] ' | grep -v " $T/bin/" || true)"
  expect_eq "open descriptors in $call" "" "$extra"
  case "$call" in
    */codex.*) home="$(sed -n 's/^CODEX_HOME=//p' "$call")"
      expect_eq "isolated CODEX_HOME" "yes" \
        "$([[ "$home" == "$T"/*/storyboard-codex-diagnostic-??????/codex-home && "$home" != "$TMPDIR"/* ]] && echo yes)" ;;
    *) expect_eq "no CODEX_HOME for claude" "" "$(grep '^CODEX_HOME=' "$call" || true)" ;;
  esac
done
expect_eq "codex login status ran" "1" "$(grep -lx 'args: login status' "$REC"/calls/codex.* | wc -l)"

scenario "help-incompatible" "login-shout"
expect_eq "incompatible, mixed-case login" \
  '[["codex","ready","0.46.0","codex",true],["claude","incompatible","2.1.3","claude",true]]' \
  "$(diagnose | summary)"

scenario "auth-false" "help-incompatible"
reply="$(diagnose)"
expect_eq "auth required" \
  '[["codex","incompatible","0.46.0","codex",true],["claude","authRequired","2.1.3","claude",false]]' \
  "$(summary <<<"$reply")"
expect_eq "auth required message" "claude CLI is installed but is not authenticated." \
  "$(jq -r '.[1].message' <<<"$reply")"

# A version command that hangs: the failing status after the 6-second wait, nothing left running.
scenario "version-hang" ""
started="$(date +%s%N)"
reply="$(diagnose)"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
expect_eq "hang status" '["error","diagnostic command timed out",true]' \
  "$(jq -c '.[1] | [.status, .message, .installed]' <<<"$reply")"
expect_eq "codex unaffected by the hang" "ready" "$(jq -r '.[0].status' <<<"$reply")"
# Cut at the 6 s time-out, not waited out (the stand-in sleeps for 300 s); a busy machine adds
# the time its probes take to start, several seconds when every core is taken.
[ "$elapsed_ms" -ge 6000 ] && [ "$elapsed_ms" -lt 30000 ] || fail "hang answered after $elapsed_ms ms"
hung="$(cat "$REC/claude.pid")"
[ ! -e "/proc/$hung" ] || fail "the hanging stand-in $hung is still running"

# Help commands that do not finish give no verdict on the protocol: the check could not run, and
# the status says why instead of calling the tool incompatible.
scenario "help-killed" "help-hang"
reply="$(diagnose)"
expect_eq "help killed" '["error","The structured stdio protocol could not be checked: `claude --help` was killed by signal 9 (SIGKILL).",false]' \
  "$(jq -c '.[1] | [.status, .message, .compatible]' <<<"$reply")"
expect_eq "help hung" '["error","The structured stdio protocol could not be checked: `codex app-server --help` timed out after 6 s.",false]' \
  "$(jq -c '.[0] | [.status, .message, .compatible]' <<<"$reply")"
hung="$(cat "$REC/codex.pid")"
[ ! -e "/proc/$hung" ] || fail "the hanging help command $hung is still running"

expect_eq "no diagnostic folder left" "0" "$(leftover_folders)"
expect_eq "user's Codex home unchanged" "$before" "$(codex_home_state)"

# Without the user's credential, Codex needs a sign-in and no login command runs.
rm "$HOME/.codex/auth.json"
scenario "" ""
expect_eq "codex auth required" '["authRequired",false]' \
  "$(diagnose | jq -c '.[0] | [.status, .authenticated]')"
expect_eq "no login without a credential" "0" "$(grep -lx 'args: login status' "$REC"/calls/codex.* | wc -l)"
expect_eq "no diagnostic folder left at the end" "0" "$(leftover_folders)"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

# Nothing the application starts outlives it, and nothing of the user's stays behind: the
# application is killed with SIGKILL during a Codex probe (its credential copy is gone after the
# restart), during a Codex session whose app-server left a grandchild in a session of its own or a
# daemon (a double fork), and during a Dreamina run that did the same; every process of those
# trees is gone within 2 s. Then the executable is replaced and removed on disk under a running
# application: its connection snippets name a path that starts, or the command fails.
source "$(dirname "$0")/lib/headless.bash"
install_codex_stand_in
mkdir -p "$T/dreamina"
REC="$HOME/stand-in"

STARTED=()  # every process of a tree seen here, ended by its id on the way out should a check fail
trap 'for p in "${STARTED[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; cleanup' EXIT

wait_for_file() {  # wait_for_file <file>: prints its content once it is there
  wait_until 60 test -s "$1" || fail "no $1"
  cat "$1"
}
kill_app() {
  kill -KILL "$APP_PID"
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}
# Fails naming the processes still there 30 s after the application was killed (they are ended at
# once; the time only leaves room for a loaded machine).
expect_gone() {  # expect_gone <what> <pid>...
  local what="$1" left=""
  shift
  none_left() {
    left=""
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
    [ -z "$left" ]
  }
  wait_until 30 none_left "$@" ||
    fail "$what: still running 30 s after the application:$left ($(ps -o pid=,args= -p "${left// /,}" | tr '\n' ';'))"
}
credential_copies() { find "$T" -path '*storyboard-codex-diagnostic-*' -name auth.json 2>/dev/null; }

# A probe killed with the application while Codex reports its sign-in.
echo login-hang >"$REC/codex.scenario"
start_app
ipc diagnose_external_agent_runtimes '{}' >/dev/null 2>&1 &
probe_request=$!
probe="$(wait_for_file "$REC/codex.pid")"
STARTED+=("$probe")
[ -n "$(credential_copies)" ] || fail "no credential copy while the probe runs"
kill_app
wait "$probe_request" 2>/dev/null || true
expect_gone "probe" "$probe"
start_app
expect_eq "credential copies after the restart" "" "$(credential_copies)"
kill_app
rm "$REC/codex.scenario"

# A session whose app-server's grandchild left its session, or became a daemon.
for mode in session daemon; do
  echo "{\"grandchild\":\"$mode\"}" >"$REC/codex-app-server.json"
  rm -f "$REC/codex-app-server.pid" "$REC/codex-grandchild.pid"
  start_app
  ipc_value start_external_agent_session '{"request":{"runtime":"codex","tools":[
    {"name":"canvas.read","description":"Reads the canvas","inputSchema":{"type":"object"}}]}}' >/dev/null
  server="$(wait_for_file "$REC/codex-app-server.pid")"
  grandchild="$(wait_for_file "$REC/codex-grandchild.pid")"
  STARTED+=("$server" "$grandchild")
  [ "$(ps -o sid= -p "$grandchild")" != "$(ps -o sid= -p "$server")" ] || fail "$mode: the grandchild did not leave the session"
  kill_app
  expect_gone "Codex session, $mode grandchild" "$server" "$grandchild"
done

# A Dreamina run whose tool left a process in a session of its own and a daemon behind.
cat >"$T/bin/dreamina" <<EOF
#!/bin/sh
echo \$\$ >"$T/dreamina/tool.pid"
setsid sh -c 'echo \$\$ >"\$1"; exec sleep 300' sh "$T/dreamina/session.pid" &
(setsid sh -c 'echo \$\$ >"\$1"; exec sleep 300' sh "$T/dreamina/daemon.pid" &)
exec sleep 300
EOF
chmod +x "$T/bin/dreamina"
start_app
ipc dreamina_text2image '{"prompt":"hang"}' >/dev/null 2>&1 &
run_request=$!
tool="$(wait_for_file "$T/dreamina/tool.pid")"
in_session="$(wait_for_file "$T/dreamina/session.pid")"
daemon="$(wait_for_file "$T/dreamina/daemon.pid")"
STARTED+=("$tool" "$in_session" "$daemon")
kill_app
wait "$run_request" 2>/dev/null || true
expect_gone "Dreamina run" "$tool" "$in_session" "$daemon"

# The executable replaced (as a package upgrade does), then removed, under the running copy.
cp "$BIN" "$T/quillmoor"
BIN="$T/quillmoor"
start_app
ipc_value create_external_agent_connection '{"request":{"projectId":"p1","projectName":"Storyboard","tools":[
  {"name":"canvas.read","description":"Reads the canvas","inputSchema":{"type":"object"}}]}}' >/dev/null
snippet_command() {
  ipc_value inspect_external_agent_connection '{}' | jq -r .configs.claude.contents | jq -r .mcpServers.velmora.command
}
expect_eq "command before" "$T/quillmoor" "$(snippet_command)"
cp "$T/quillmoor" "$T/quillmoor.new"
mv "$T/quillmoor.new" "$T/quillmoor"
expect_eq "command after a replacement" "$T/quillmoor" "$(snippet_command)"
[ -x "$(snippet_command)" ] || fail "the named command is no program"
rm "$T/quillmoor"
expect_eq "after a removal" \
  "[\"process_error\",\"Failed to resolve the bundled Canvas MCP executable: [local path omitted] was removed from disk and no program is there to start now\"]" \
  "$(ipc_error inspect_external_agent_connection '{}' | jq -c '[.code, .message]')"
stop_app
echo "ok"

# The user's Codex credential cannot be copied into an isolated Codex home while the disk that
# holds the agents' workspaces is full (a small tmpfs in a mount namespace of this script's own,
# filled to its last byte): the diagnosis and a session start say that the copy failed and why,
# not that Codex is not signed in; with room again Codex is ready.
source "$(dirname "$0")/lib/mount_namespace.bash"
run_in_mount_namespace "the credential copy on a full disk" "$@"
source "$(dirname "$0")/lib/headless.bash"
WORKSPACES="$XDG_STATE_HOME/com.brannock.quillmoor-canvas/velmora/external-agents"
trap 'if [ -n "$APP_PID" ]; then kill -KILL "$APP_PID" 2>/dev/null || true; fi
  umount "$WORKSPACES" 2>/dev/null || true; cleanup' EXIT
install_codex_stand_in
start_app
[ -d "$WORKSPACES" ] || fail "no workspace folder at $WORKSPACES"
mount_small_file_system "$WORKSPACES" 256k
fill_file_system "$WORKSPACES" fill || fail "the workspace folder is not full"

copy_failed="Codex authentication could not be isolated without copying credentials: No space left on device (os error 28)"
expect_eq "diagnosis on a full disk" "[\"error\",$(jq -Rn --arg m "$copy_failed" '$m')]" \
  "$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0] | [.status, .message]')"
refused="$(ipc_error start_external_agent_session '{"request":{"runtime":"codex","tools":[
  {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]}}')"
expect_eq "start on a full disk" "$copy_failed" "$(jq -r .message <<<"$refused")"

rm "$WORKSPACES/fill"
expect_eq "diagnosis with room again" '"ready"' \
  "$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0].status')"
stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

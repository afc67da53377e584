# Agent start-up with a refused private agent root: the temporary agent folder is a link planted
# by someone else. The shell still starts and nothing is swept through the link; the set-up moves
# the roots to the user's own folders and starts the broker on the listener bound at start, so no
# set-up failure is logged and the broker's commands answer.
source "$(dirname "$0")/lib/headless.bash"
unset XDG_RUNTIME_DIR
mkdir -p "$T/elsewhere/external-agents/session-old"
touch -d '3 days ago' "$T/elsewhere/external-agents/session-old"
ln -s "$T/elsewhere" "$T/temp/velmora-$(id -u)"
start_app

expect_eq "linked root not swept" "yes" "$([ -d "$T/elsewhere/external-agents/session-old" ] && echo yes)"
expect_eq "no set-up failure logged" "0" "$(log_count 'external Agent broker is unavailable')"
expect_eq "replay with no connection" "0" "$(ipc_value replay_external_agent_pending_tool_calls '{}')"
# The final workspace root in the user's data folder is private.
expect_eq "final root mode" "700" "$(stat -c %a "$XDG_STATE_HOME/com.brannock.quillmoor-canvas/velmora/external-agents")"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

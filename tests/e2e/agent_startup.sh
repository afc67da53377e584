# Agent start-up with a refused private agent root: the temporary agent folder is a link planted
# by someone else. The shell still starts, nothing is swept through the link, the set-up failure
# is logged once, and the agent commands that need the broker answer that it is unavailable.
source "$(dirname "$0")/lib/headless.bash"
unset XDG_RUNTIME_DIR
mkdir -p "$T/elsewhere/external-agents/session-old"
touch -d '3 days ago' "$T/elsewhere/external-agents/session-old"
ln -s "$T/elsewhere" "$T/temp/velmora-$(id -u)"
start_app

expect_eq "linked root not swept" "yes" "$([ -d "$T/elsewhere/external-agents/session-old" ] && echo yes)"
expect_eq "set-up failure logged" "1" \
  "$(log_count 'external Agent broker is unavailable; Codex and Claude runtimes are disabled: ')"

for request in 'start_external_agent_session {"request":{"runtime":"codex","tools":[]}}' \
  'create_external_agent_connection {"request":{"projectId":"p1","projectName":"P","tools":[{"name":"canvas.read","description":"d","inputSchema":{}}]}}'; do
  name="${request%% *}"
  reply="$(ipc "$name" "${request#* }")"
  expect_eq "$name code" "runtime_unavailable" "$(jq -r .error.code <<<"$reply")"
  expect_eq "$name message" "true" \
    "$(jq '.error.message | startswith("failed to prepare external Agent workspaces: ")' <<<"$reply")"
  expect_eq "$name retryable" "true" "$(jq .error.retryable <<<"$reply")"
done
# The final workspace root in the user's data folder is private.
expect_eq "final root mode" "700" "$(stat -c %a "$XDG_STATE_HOME/com.brannock.quillmoor-canvas/velmora/external-agents")"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

# The older Codex releases pinned in tests/e2e, 0.100.0 and 0.130.0, whose app-servers do not take
# --strict-config, offline in a network namespace of their own and signed in with an API key: the
# probe reports each as incompatible, naming the option it lacks and the release needed, and a
# session start refuses it with the same words before any app-server runs.
source "$(dirname "$0")/lib/offline.bash"
run_offline "the older Codex check" "$@"
source "$(dirname "$0")/lib/headless.bash"

expected="The installed CLI does not expose the required structured stdio protocol. Its app-server does not take --strict-config: Codex 0.131.0 or newer is needed."
for version in 0.100.0 0.130.0; do
  native="$(find "$VELMORA_SOURCE_DIR/tests/e2e/node_modules/codex-$version/vendor" -type f -name codex -perm -u+x 2>/dev/null | head -n 1)"
  [ -n "$native" ] || skip "Codex $version is not installed (run npm ci in tests/e2e)"
  rm -rf "$HOME/.codex"
  mkdir -p "$T/codex-$version"
  ln -sf "$native" "$T/codex-$version/codex"
  printf 'sk-e2e-offline-%s' "$RANDOM$RANDOM" | "$T/codex-$version/codex" login --with-api-key >/dev/null 2>&1 ||
    fail "codex $version login --with-api-key failed"

  start_app env PATH="$T/codex-$version:$PATH"
  status="$(ipc_value diagnose_external_agent_runtimes '{}' | jq -c '.[0]')"
  echo "Codex $version: $status"
  expect_eq "Codex $version probe" "[\"incompatible\",true,false,true,\"$version\"]" \
    "$(jq -c '[.status, .installed, .compatible, .authenticated, .version]' <<<"$status")"
  expect_eq "Codex $version message" "$expected" "$(jq -r .message <<<"$status")"

  refused="$(ipc_error start_external_agent_session '{"request":{"runtime":"codex","tools":[
    {"name":"canvas.read","description":"Reads a node","inputSchema":{"type":"object"}}]}}')"
  expect_eq "Codex $version start" "{\"code\":\"runtime_unavailable\",\"message\":$(jq -Rn --arg m "$expected" '$m'),\"retryable\":true}" \
    "$(jq -c '{code, message, retryable}' <<<"$refused")"
  [ -z "$(find "$T/data" "$T/state" -type d -name 'codex-session-*' 2>/dev/null)" ] ||
    fail "a session workspace was made for Codex $version"
  stop_app
  expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
done
[ -z "$(find "$TMPDIR" -maxdepth 1 -name 'storyboard-codex-diagnostic-*')" ] || fail "probe homes left"
echo "ok"

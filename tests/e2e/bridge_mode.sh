#!/usr/bin/env bash
# The executable in MCP bridge mode: a bridge failure is one line on standard error and exit code 1,
# with no log folder or any other file created; other first arguments do not enter bridge mode.
set -u
bin="$1"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
export HOME="$t/home" XDG_STATE_HOME="$t/state" XDG_DATA_HOME="$t/data" TMPDIR="$t/tmp"
mkdir -p "$HOME" "$TMPDIR"
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/lib/skip.bash"

"$bin" --external-agent-mcp </dev/null 2>"$t/err" >"$t/out"
code=$?
[ "$code" -eq 1 ] || fail "bridge exit code $code"
[ "$(wc -l <"$t/err")" -eq 1 ] || fail "stderr has $(wc -l <"$t/err") lines: $(cat "$t/err")"
[ "$(cat "$t/err")" = "external Agent MCP bridge failed: missing required STORYBOARD_EXTERNAL_AGENT_BROKER environment value" ] ||
  fail "stderr: $(cat "$t/err")"
[ ! -s "$t/out" ] || fail "stdout: $(cat "$t/out")"
[ -z "$(find "$HOME" "$TMPDIR" -mindepth 1)" ] || fail "bridge mode created files: $(find "$HOME" "$TMPDIR" -mindepth 1)"
[ ! -e "$XDG_STATE_HOME" ] && [ ! -e "$XDG_DATA_HOME" ] || fail "bridge mode created a data or state folder"

for args in "x --external-agent-mcp" "--External-Agent-MCP"; do
  # shellcheck disable=SC2086
  VELMORA_SHELL=headless VELMORA_HEADLESS_INFO="$t/info.json" timeout 5 "$bin" $args </dev/null >"$t/out2" 2>"$t/err2"
  code=$?
  [ "$code" -ne 1 ] || fail "'$args' exited like the bridge"
  ! grep -q 'MCP bridge failed' "$t/err2" || fail "'$args' entered bridge mode"
done
# From the three variables: answers on standard output only, nothing logged, exit 0 at the end of
# input. The broker at port 9 is never asked for a ping or a line that is not JSON.
bridge_env() {
  env STORYBOARD_EXTERNAL_AGENT_BROKER="$1" STORYBOARD_EXTERNAL_AGENT_TOKEN=t STORYBOARD_EXTERNAL_AGENT_SESSION=s \
    "$bin" --external-agent-mcp
}
printf '{"jsonrpc":"2.0","id":1,"method":"ping"}\n' | bridge_env 127.0.0.1:9 >"$t/out" 2>"$t/err"
code=$?
[ "$code" -eq 0 ] || fail "ping exit code $code: $(cat "$t/err")"
[ "$(cat "$t/out")" = '{"id":1,"jsonrpc":"2.0","result":{}}' ] || fail "ping reply: $(cat "$t/out")"
[ ! -s "$t/err" ] || fail "ping stderr: $(cat "$t/err")"
printf 'not json\n{"id":2,"method":"ping"}\n' | bridge_env 127.0.0.1:9 >"$t/out" 2>"$t/err" || fail "parse error ended the bridge"
[ "$(cat "$t/out")" = '{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}
{"id":2,"jsonrpc":"2.0","result":{}}' ] || fail "parse error reply: $(cat "$t/out")"

# A broker address outside loopback is refused before any connection: no connect call at all, and
# the check runs in a network namespace of its own, so nothing could leave the machine anyway.
if unshare -n true 2>/dev/null && command -v strace >/dev/null; then
  printf '{"id":3,"method":"tools/list"}\n' |
    unshare -n strace -f -qq -e trace=connect -o "$t/trace" env STORYBOARD_EXTERNAL_AGENT_BROKER=192.168.1.2:4000 \
      STORYBOARD_EXTERNAL_AGENT_TOKEN=t STORYBOARD_EXTERNAL_AGENT_SESSION=s "$bin" --external-agent-mcp >"$t/out" 2>"$t/err" ||
    fail "non-loopback address ended the bridge"
  [ "$(cat "$t/out")" = '{"error":{"code":-32001,"message":"broker address is not loopback"},"id":3,"jsonrpc":"2.0"}' ] ||
    fail "non-loopback reply: $(cat "$t/out")"
  ! grep -q 'connect(' "$t/trace" || fail "a connection was attempted: $(cat "$t/trace")"
else
  # The checks below still run; the whole check then reads as skipped.
  missing="the no-connection check needs unshare (root) and strace"
fi

# A descriptor that has expired ends the bridge with its one line, whatever the variables say.
printf '{"schemaVersion":1,"brokerAddress":"127.0.0.1:9","capabilityToken":"t","sessionId":"s","expiresAt":1}' >"$t/descriptor.json"
STORYBOARD_EXTERNAL_AGENT_BROKER=127.0.0.1:9 "$bin" --external-agent-mcp "$t/descriptor.json" </dev/null >"$t/out" 2>"$t/err"
code=$?
[ "$code" -eq 1 ] || fail "expired descriptor exit code $code"
[ "$(cat "$t/err")" = "external Agent MCP bridge failed: Canvas MCP connection descriptor has expired" ] ||
  fail "expired descriptor stderr: $(cat "$t/err")"
[ -z "${missing:-}" ] || skip "$missing"
echo "ok"

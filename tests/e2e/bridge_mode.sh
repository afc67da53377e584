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

"$bin" --external-agent-mcp </dev/null 2>"$t/err" >"$t/out"
code=$?
[ "$code" -eq 1 ] || fail "bridge exit code $code"
[ "$(wc -l <"$t/err")" -eq 1 ] || fail "stderr has $(wc -l <"$t/err") lines: $(cat "$t/err")"
grep -q '^external Agent MCP bridge failed: ' "$t/err" || fail "stderr: $(cat "$t/err")"
[ -z "$(find "$HOME" "$TMPDIR" -mindepth 1)" ] || fail "bridge mode created files: $(find "$HOME" "$TMPDIR" -mindepth 1)"
[ ! -e "$XDG_STATE_HOME" ] && [ ! -e "$XDG_DATA_HOME" ] || fail "bridge mode created a data or state folder"

for args in "x --external-agent-mcp" "--External-Agent-MCP"; do
  # shellcheck disable=SC2086
  VELMORA_SHELL=headless VELMORA_HEADLESS_INFO="$t/info.json" timeout 5 "$bin" $args </dev/null >"$t/out2" 2>"$t/err2"
  code=$?
  [ "$code" -ne 1 ] || fail "'$args' exited like the bridge"
  ! grep -q 'MCP bridge failed' "$t/err2" || fail "'$args' entered bridge mode"
done
echo "1 passed, 0 failed"

# Real agents from npm run offline: the calling script starts again inside a network namespace of
# its own with only loopback up, or is skipped (lib/skip.bash) where none can be made.
#
#   source "$(dirname "$0")/lib/offline.bash"; run_offline "what needs it" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/skip.bash"
run_offline() {  # run_offline <what> <the script's arguments...>
  local what="$1"
  shift
  [ -n "${VELMORA_OFFLINE_NAMESPACE:-}" ] && return 0
  if ! unshare -n true 2>/dev/null || ! command -v ip >/dev/null; then
    skip "$what needs a network namespace (unshare -n as root, and ip)"
  fi
  exec unshare -n env VELMORA_OFFLINE_NAMESPACE=1 \
    bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
}

# Puts the pinned agent of tests/e2e first on PATH (in $1, a folder of its own), or skips when
# `npm ci` has not run there.
use_pinned_agent() {  # use_pinned_agent <folder> <codex|claude>
  local bin="$VELMORA_SOURCE_DIR/tests/e2e/node_modules/.bin/$2"
  [ -x "$bin" ] || skip "the pinned $2 is not installed (run npm ci in tests/e2e)"
  mkdir -p "$1"
  ln -sf "$bin" "$1/$2"
  export PATH="$1:$PATH"
}

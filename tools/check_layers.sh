#!/usr/bin/env bash
# Lists every include in src/ that reaches a layer above the including file's own layer:
# util < platform < base < (shell, ai, commands) < app < main.cpp. Within the third layer the
# shell and the command families do not include each other. Prints nothing when clean.
set -euo pipefail
cd "$(dirname "$0")/../src"
grep -rn '#include "[a-z_]*/' --include=*.cpp --include=*.hpp . | sed 's#^\./##' | awk '
  function rank(folder) {
    if (folder == "util") return 0
    if (folder == "platform") return 1
    if (folder == "base" || folder == "media" || folder == "network") return 2
    if (folder == "shell" || folder == "providers" || folder == "commands") return 3
    if (folder == "app") return 4
    return 5
  }
  {
    split($0, parts, ":")
    file = parts[1]
    from = file; sub(/\/.*/, "", from)
    to = $0; sub(/.*#include "/, "", to); sub(/\/.*/, "", to)
    if (rank(to) > rank(from)) { print file " includes " to ": " $0; bad = 1 }
    if ((from == "commands" && to == "shell") || (from == "shell" && to == "commands")) {
      print file " crosses between shell and commands: " $0; bad = 1
    }
  }
  END { exit bad }'

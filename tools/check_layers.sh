#!/usr/bin/env bash
# Lists every include in src/ that reaches a layer above the including file's own layer:
# util < platform < base < (shell, ai, commands) < app < main.cpp. Prints nothing when clean.
set -euo pipefail
cd "$(dirname "$0")/../src"
rank() {
  case "$1" in
    util) echo 0 ;; platform) echo 1 ;; base) echo 2 ;;
    shell | ai | commands) echo 3 ;; app) echo 4 ;; *) echo 5 ;;
  esac
}
status=0
while IFS=: read -r file _ include; do
  from=${file%%/*}
  to=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$include")
  if (($(rank "$to") > $(rank "$from"))); then
    echo "$file includes $to: $include"
    status=1
  fi
  # Within the third layer, the shell and the command families stay apart, and only the shell
  # knows its backends.
  if [[ $from == commands && $to == shell ]] || [[ $from == shell && $to == commands ]]; then
    echo "$file crosses between shell and commands: $include"
    status=1
  fi
done < <(grep -rn '#include "[a-z_]*/' --include=*.cpp --include=*.hpp . | sed 's#^\./##')
exit $status

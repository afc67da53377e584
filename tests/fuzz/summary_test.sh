#!/usr/bin/env bash
# Runs scripts/fuzz over saved libFuzzer logs (tests/fuzz/summary_logs/) in place of a fuzzer: a
# stand-in target prints the log, leaves a reproducer when the log is a finding's, and ends as
# libFuzzer ended. The summary line must give the run's totals, the fork mode's own status line,
# also when the log ends with the inner job's log of a finding, and the result and reproducer.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
logs="$root/tests/fuzz/summary_logs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# A tree with the script and one target, "probe", built as the stand-in.
mkdir -p "$work/scripts" "$work/tests/fuzz/harnesses" "$work/tests/fuzz/corpus/probe" \
  "$work/build-fuzz/tests/fuzz"
cp "$root/scripts/fuzz" "$work/scripts/fuzz"
: >"$work/tests/fuzz/harnesses/probe.cpp"
: >"$work/tests/fuzz/max_len"
cat >"$work/build-fuzz/tests/fuzz/fuzz_probe" <<'EOF'
#!/usr/bin/env bash
for arg in "$@"; do
  case $arg in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac
done
cat "$PROBE_LOG"
if [ "$PROBE_EXIT" != 0 ]; then echo crash >"${prefix}crash-0123abcd"; fi
exit "$PROBE_EXIT"
EOF
chmod +x "$work/build-fuzz/tests/fuzz/fuzz_probe"

# run LOG EXIT EXPECTED: the summary line of a run that printed LOG and ended with EXIT.
run() {
  local output line
  output=$(PROBE_LOG="$logs/$1" PROBE_EXIT="$2" FUZZ_SKIP_BUILD=1 FUZZ_JOBS=2 \
    "$work/scripts/fuzz" 1 probe 2>&1)
  line=$(grep -A1 '^== summary' <<<"$output" | tail -n 1 | tr -s ' ')
  if [ "$line" != "$3" ]; then
    echo "FAIL $1: the summary reads \"$line\", expected \"$3\""
    failed=1
  fi
  if [ "$2" != 0 ] && ! grep -q "reproducer: .*/findings/probe/crash-0123abcd" <<<"$output"; then
    echo "FAIL $1: the reproducer is not named"
    failed=1
  fi
}

run clean.log 0 "probe execs 63141564 cov 2 ft 2 ok"
run finding.log 77 "probe execs 89426 cov 4 ft 4 FOUND (exit 77)"

[ "$failed" = 0 ] && echo "summary of saved logs: ok"
exit "$failed"

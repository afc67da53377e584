# A check that cannot run on this machine reads as skipped, not as passed: run as a user who is not
# root (no namespace of their own to be had), the checks that need a mount or a network namespace
# end with exit code 77 after saying what they lack, and ctest counts that code of an end-to-end
# check as a skip.
source "$(dirname "$0")/lib/headless.bash"
[ "$(id -u)" = 0 ] || skip "running checks as another user needs root"
CHECKS=(generation_job_full_disk log_folder_faults refused_save_targets bridge_mode)

# The user runs a copy of its own of the scripts, their helpers and the executable, in a folder it
# may read: the checkout and the build may lie in a folder that only their owner may enter.
SHARED="$(mktemp -d -p /tmp velmora-skipped-checks.XXXXXX)"
trap 'rm -rf "$SHARED"; cleanup' EXIT
mkdir -p "$SHARED/tests/e2e" "$SHARED/build"
cp -r "$VELMORA_SOURCE_DIR/tests/e2e/lib" "$SHARED/tests/e2e/"
for script in "${CHECKS[@]}"; do cp "$VELMORA_SOURCE_DIR/tests/e2e/$script.sh" "$SHARED/tests/e2e/"; done
cp "$BIN" "$SHARED/build/quillmoor"
chmod -R a+rX "$SHARED"

for script in "${CHECKS[@]}"; do
  code=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent TMPDIR=/tmp \
    VELMORA_SOURCE_DIR="$SHARED" VELMORA_BUILD_DIR="$SHARED/build" \
    bash "$SHARED/tests/e2e/$script.sh" "$SHARED/build/quillmoor" >"$T/$script.out" 2>&1 || code=$?
  expect_eq "exit code of $script as a user ($(tail -n 1 "$T/$script.out"))" 77 "$code"
  grep -q '^skipped: ' "$T/$script.out" || fail "$script did not say why it skipped: $(cat "$T/$script.out")"
done

properties="$(ctest --test-dir "${VELMORA_BUILD_DIR:?}" --show-only=json-v1 -R '^e2e\.' |
  jq -c '[.tests[] | (.properties // [] | map(select(.name == "SKIP_RETURN_CODE")) | .[0].value)] | unique')"
expect_eq "the skip code of every end-to-end check" "[77]" "$properties"
echo "ok"

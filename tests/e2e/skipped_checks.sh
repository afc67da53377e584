# A check that cannot run on this machine reads as skipped, not as passed: run as a user who is not
# root (no namespace of their own to be had), the checks that need a mount or a network namespace
# end with exit code 77 after saying what they lack, and ctest counts that code of an end-to-end
# check as a skip.
source "$(dirname "$0")/lib/headless.bash"
[ "$(id -u)" = 0 ] || skip "running checks as another user needs root"
E2E="$VELMORA_SOURCE_DIR/tests/e2e"

for script in generation_job_full_disk log_folder_faults refused_save_targets bridge_mode; do
  code=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent TMPDIR=/tmp \
    bash "$E2E/$script.sh" "$BIN" >"$T/$script.out" 2>&1 || code=$?
  expect_eq "exit code of $script as a user ($(tail -n 1 "$T/$script.out"))" 77 "$code"
  grep -q '^skipped: ' "$T/$script.out" || fail "$script did not say why it skipped: $(cat "$T/$script.out")"
done

properties="$(ctest --test-dir "${VELMORA_BUILD_DIR:?}" --show-only=json-v1 -R '^e2e\.' |
  jq -c '[.tests[] | (.properties // [] | map(select(.name == "SKIP_RETURN_CODE")) | .[0].value)] | unique')"
expect_eq "the skip code of every end-to-end check" "[77]" "$properties"
echo "ok"

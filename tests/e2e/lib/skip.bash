# A check that cannot run on this machine ends as skipped: with exit code 77, which ctest counts as
# a skip (SKIP_RETURN_CODE in tests/CMakeLists.txt), not as a pass.
skip() {  # skip <what is missing>
  echo "skipped: $*"
  exit 77
}

# The child-guard flag given by hand: without the spawner's own program record on descriptor 4, the
# executable is the application, which ignores its arguments. It neither runs a program that
# descriptor 4 names nor writes to descriptor 3.
source "$(dirname "$0")/lib/headless.bash"

# A record in the guard's layout (path, argument count, arguments, environment) that would leave a
# mark if it ran.
printf '%s\0' /usr/bin/touch 2 touch "$T/ran" PATH=/usr/bin:/bin >"$T/record"
export GUARD_RECORD="$T/record" GUARD_ERRORS="$T/errors"

check_started_as_application() {  # check_started_as_application <what>
  expect_eq "$1: the application answers" "true" \
    "$(ipc_value frontend_ready '{}' >/dev/null && echo true)"
  stop_app
  [ ! -e "$T/ran" ] || fail "$1: the program of descriptor 4 ran"
  [ ! -s "$T/errors" ] || fail "$1: something was written to descriptor 3: $(od -An -tx1 "$T/errors")"
}

# Descriptor 4 a file, descriptor 3 a file.
: >"$T/errors"
start_app bash -c 'exec "$@" --velmora-process-guard 3>"$GUARD_ERRORS" 4<"$GUARD_RECORD"' guard
check_started_as_application "a file on descriptor 4"

# Descriptor 4 a pipe, with "keep" after the flag.
start_app bash -c 'exec "$@" --velmora-process-guard keep 3>"$GUARD_ERRORS" 4< <(cat "$GUARD_RECORD")' guard
check_started_as_application "a pipe on descriptor 4"

# Neither descriptor open.
start_app bash -c 'exec "$@" --velmora-process-guard 3>&- 4<&-' guard
check_started_as_application "nothing on descriptors 3 and 4"

echo "ok"

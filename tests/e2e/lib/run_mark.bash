# Processes of one window run, found by a mark in their environment: everything the run starts
# (a session bus, the accessibility bus and its registry, which the web view asks for) inherits
# it, also what leaves the process tree by forking into the background.
#
#   source ".../run_mark.bash"; mark_run; ...; end_marked_processes [pid to spare...] || exit 1

mark_run() {
  VELMORA_RUN_MARK="window-run-$$-$RANDOM$RANDOM"
  export VELMORA_RUN_MARK
}

# The pids of the processes carrying this run's mark, other than this shell, the subshell the scan
# runs in and the pids given. One grep reads every process's environment: a grep a process, on a
# machine with many processes and a high load, made one look take seconds. The grep runs without
# the mark, so that it does not find itself.
marked_processes() {
  local file pid self="$BASHPID" skip=" $* " found
  found="$(env -u VELMORA_RUN_MARK grep -lzxF "VELMORA_RUN_MARK=$VELMORA_RUN_MARK" /proc/[0-9]*/environ 2>/dev/null || true)"
  for file in $found; do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    if [ "$pid" == "$$" ] || [ "$pid" == "$self" ] || [[ "$skip" == *" $pid "* ]]; then continue; fi
    echo "$pid"
  done
}

# Gives what still runs with this run's mark (but the pids given) 30 seconds to end (on a loaded
# machine a bus that was told to stop can take a while), then names it and ends it by id; false
# when anything was left.
end_marked_processes() {
  local left pid deadline=$((SECONDS + 30))
  while :; do
    left="$(marked_processes "$@")"
    [ -z "$left" ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
  done
  echo "FAIL: processes of the run outlived it:" >&2
  for pid in $left; do ps -o pid=,ppid=,args= -p "$pid" >&2 || true; done
  for pid in $left; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 20); do
    [ -z "$(marked_processes "$@")" ] && return 1
    sleep 0.1
  done
  for pid in $(marked_processes "$@"); do kill -KILL "$pid" 2>/dev/null || true; done
  return 1
}

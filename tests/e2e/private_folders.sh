# The application's data and state folders are private from the start: right after the shell has
# printed its address, before any command, every folder it made in them is 0700 and every file
# 0600. The umask lets everything through, so only the modes the application asks for count.
source "$(dirname "$0")/lib/headless.bash"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME"
umask 000
start_app

made="$(find "$XDG_DATA_HOME" "$XDG_STATE_HOME" -mindepth 1 -printf '%y %m %p\n' | sed "s|$T/||")"
[ -n "$made" ] || fail "nothing was created in the data and state folders"
expect_eq "data folder made" "yes" "$([ -d "$APP_DATA" ] && echo yes)"
wider="$(awk '($1 == "d" && $2 != "700") || ($1 == "f" && $2 != "600") || ($1 != "d" && $1 != "f")' <<<"$made")"
expect_eq "entries that are not private" "" "$wider"

stop_app
expect_eq "exit code after SIGTERM" "0" "$EXIT_CODE"
echo "ok"

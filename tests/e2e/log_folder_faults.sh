# The diagnostic log on a folder that faults: a full disk cuts a record short, and the record
# written once there is room again is still a record of its own for read_diagnostic_logs; a log
# folder that exists but cannot be written (a read-only mount) is passed over for the per-user
# temporary folder, which read_diagnostic_logs then reads; with neither writable, the log is not
# available. Each run has a mount namespace of its own (unshare -m, as root).
source "$(dirname "$0")/lib/headless.bash"
unshare -m true 2>/dev/null || skip "the log folder faults need a mount namespace (unshare -m, as root)"
LOGS="$XDG_STATE_HOME/velmora/logs"
TEMP_LOGS="$TMPDIR/velmora-$(id -u)/logs"
STAMP='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+Z'
mkdir -p "$LOGS"

logged() {  # logged <text>: makes one info record, "Loading image from: <text>"
  ipc load_image "$(jq -cn --arg p "$1" '{filePath: $p}')" >/dev/null
}
read_logs() {  # read_logs [query]: the reply of read_diagnostic_logs
  ipc_value read_diagnostic_logs "$(jq -cn --arg q "${1:-}" '{query: {query: $q, limit: 250}}')"
}
reader_finds() { [ "$(read_logs "$1" | jq '.entries | length')" -ge 1 ]; }
size_of() { stat -c %s "$1"; }
grown_past() { [ "$(size_of "$1")" -gt "$2" ]; }
ends_on_a_page() { [ $(($(size_of "$1") % 4096)) -eq 0 ]; }

# A full disk: the log folder is a tmpfs of 128 KiB, seen through the application's own mount
# namespace. Once the writer is idle, a filler takes every free page, so the next record fits
# only in what is left of the log file's last page. The application's clock (the real
# libfaketime) stands at noon of a day of its own, so that the day cannot turn, and the writer go
# on to the next day's file, while the one file it writes is filled.
FAKETIME_LIB="$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketimeMT\.so\.1$' | head -n 1 || true)"
[ -n "$FAKETIME_LIB" ] || fail "libfaketime is not installed (scripts/setup installs faketime)"
start_app unshare -m sh -c 'mount -t tmpfs -o size=128k,mode=0700 tmpfs "$0" && exec "$@"' "$LOGS" \
  env TZ=UTC LD_PRELOAD="$FAKETIME_LIB" FAKETIME="@2026-06-15 12:00:00" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1
SEEN="/proc/$APP_PID/root$LOGS"
file="$SEEN/storyboard.log.2026-06-15"
ipc_value frontend_ready '{}' >/dev/null
logged ready
wait_until 30 grep -qs 'from: ready$' "$file" || fail "no log file of the day on the tmpfs: $(ls -A "$SEEN")"
head -c 1G /dev/zero >"$SEEN/filler" 2>/dev/null || true
if ends_on_a_page "$file"; then
  # The file ends on a page: one page freed for a short record, which leaves its page part full.
  truncate -s -4096 "$SEEN/filler"
  before="$(size_of "$file")"
  logged short
  wait_until 30 grown_past "$file" "$before" || fail "the short record did not land"
fi
room=$((4096 - $(size_of "$file") % 4096))
logged "cut-$(printf ' x%.0s' $(seq $((room / 2 + 100))))"
wait_until 30 ends_on_a_page "$file" || fail "the record was not cut by the full disk"
[ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ] || fail "the cut record ends its line"
rm "$SEEN/filler"
logged after-1
wait_until 30 reader_finds after-1 || fail "read_diagnostic_logs does not find the record after the full disk"
reply="$(read_logs)"
expect_eq "messages of the record after the full disk" '["Loading image from: after-1"]' \
  "$(jq -c '[.entries[] | select(.message | contains("after-1")) | .message]' <<<"$reply")"
expect_eq "entries holding another record's time stamp" "" \
  "$(jq -r '.entries[].message' <<<"$reply" | grep -E "$STAMP" || true)"
expect_eq "the cut record, as an entry of its own" "1" \
  "$(jq '[.entries[] | select(.message | startswith("Loading image from: cut- x x"))] | length' <<<"$reply")"
stop_app

# The state folder exists but is mounted read-only: the temporary-folder candidate takes the log,
# without a word on standard error, and read_diagnostic_logs reads it there.
start_app unshare -m sh -c 'mount --bind -o ro "$0" "$0" && exec "$@"' "$LOGS"
ipc_value frontend_ready '{}' >/dev/null
logged fallback
wait_until 30 grep -q 'from: fallback$' "$TEMP_LOGS"/storyboard.log.* 2>/dev/null ||
  fail "no log file in the temporary folder ($(ls -A "$TEMP_LOGS" 2>&1))"
grep -q 'Velmora starting\.\.\.$' "$TEMP_LOGS"/storyboard.log.* || fail "no start record in the temporary folder"
expect_eq "what read_diagnostic_logs finds" '["Loading image from: fallback"]' \
  "$(read_logs fallback | jq -c '[.entries[].message]')"
expect_eq "standard error" "" "$(grep 'file logging is unavailable' "$T/stderr" || true)"
stop_app

# Neither folder can be written: the records go to standard error, without a word, and the log
# is not available.
start_app unshare -m sh -c \
  'mount --bind -o ro "$0" "$0" && mount --bind -o ro "$1" "$1" && shift && exec "$@"' "$LOGS" "$TEMP_LOGS"
ipc_value frontend_ready '{}' >/dev/null
expect_eq "read_diagnostic_logs" '{"available":false,"entries":[]}' "$(read_logs)"
grep -q 'Velmora starting\.\.\.' "$T/stderr" || fail "no records on standard error"
expect_eq "standard error" "" "$(grep 'file logging is unavailable' "$T/stderr" || true)"
stop_app
echo "ok"

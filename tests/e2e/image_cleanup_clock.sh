# The clean-up of unreferenced images judges an image's age by the clock of its folder's file
# system, not by the process clock. With the process clock two days ahead of the file times (a
# data folder on a share whose server clock is behind), an image just stored and not yet in any
# project outlives an unrelated save; with the process clock two days behind, images that are
# really old go and a fresh one stays. The clocks come from the real libfaketime.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/stored_images.bash"

FAKETIME_LIB="$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketimeMT\.so\.1$' | head -n 1 || true)"
[ -n "$FAKETIME_LIB" ] || fail "libfaketime is not installed (scripts/setup installs faketime)"
start_with_clock() {  # start_with_clock <offset as FAKETIME takes it> <offset in seconds>
  start_app env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="$1" NO_FAKE_STAT=1 FAKETIME_DONT_FAKE_MONOTONIC=1
  # The application's own records carry its clock: it must be the one asked for.
  local skew=$(($(record_ms "Velmora starting") - $(now_ms)))
  [ $((skew / 1000 - $2)) -gt -3600 ] && [ $((skew / 1000 - $2)) -lt 3600 ] ||
    fail "the application's clock is off by ${skew} ms, not by $1"
}
for colour in red green blue white; do convert -size 4x4 "xc:$colour" "$T/$colour.png"; done

# Ahead: k is saved in p0, x is in no project yet; an unrelated save keeps x, and so does a save
# that names it.
start_with_clock +2d $((2 * 86400))
k="$(persist_file "$T/red.png")"
save_project p0 "$k"
x="$(persist_bytes "$T/green.png")"
save_project p2 /elsewhere/unrelated.png
[ -f "$x" ] || fail "clock ahead: the image just stored was removed by an unrelated save"
save_project p3 "$x"
[ -f "$x" ] && [ -f "$k" ] || fail "clock ahead: a saved image is missing"
stop_app

# Behind: two unreferenced images really two and three days old by the file system's clock go
# (to the process clock the first is no older than now); a fresh one stays, and so does an old
# one stored again (it counts as stored now by the same clock), and the saved ones.
start_with_clock -2d $((-2 * 86400))
two_days="$(persist_file "$T/blue.png")"
touch -d '2 days ago' "$two_days"
three_days="$(persist_bytes "$T/white.png")"
touch -d '3 days ago' "$three_days"
convert -size 5x5 xc:red "$T/fresh.png"
fresh="$(persist_bytes "$T/fresh.png")"
convert -size 5x5 xc:blue "$T/pasted.png"
pasted="$(persist_bytes "$T/pasted.png")"
touch -d '3 days ago' "$pasted"
expect_eq "the image pasted again" "$pasted" "$(persist_bytes "$T/pasted.png")"
save_project p2 /elsewhere/unrelated.png
[ ! -e "$two_days" ] || fail "clock behind: an image two days old was kept"
[ ! -e "$three_days" ] || fail "clock behind: an image three days old was kept"
[ -f "$fresh" ] || fail "clock behind: a fresh image was removed"
[ -f "$pasted" ] || fail "clock behind: an old image stored again was removed"
[ -f "$x" ] && [ -f "$k" ] || fail "clock behind: a saved image was removed"
stop_app

# The folder's clock is a file stamped there, which a full file system still allows: an old
# unreferenced image on a full images folder (a small tmpfs in a mount namespace of the
# application's own) goes. On a read-only folder nothing can be stamped, and nothing goes: the
# first pass of the run says so once, with the reason, and later passes say nothing more.
images="$APP_DATA/images"
old_image="$images/0123456789abcdef0123456789abcdef.png"
mkdir -p "$images"
start_app unshare -m bash -c 'mount -t tmpfs -o size=256k tmpfs "$1" &&
  cp "$2" "$3" && touch -d "3 days ago" "$3" && { dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || true; } &&
  shift 3 && exec "$@"' faults "$images" "$T/blue.png" "$old_image"
in_app() { nsenter -t "$APP_PID" -m -- "$@"; }
[ "$(in_app df --output=avail "$images" | tail -n 1 | tr -d ' ')" = 0 ] || fail "the images folder is not full"
save_project p2 /elsewhere/unrelated.png
in_app test ! -e "$old_image" || fail "full folder: the old image was kept"
in_app rm "$images/fill"
in_app cp "$T/blue.png" "$old_image"
in_app touch -d '3 days ago' "$old_image"
in_app mount -o remount,ro "$images"
save_project p2 /elsewhere/unrelated.png
save_project p4 /elsewhere/unrelated.png
in_app test -f "$old_image" || fail "read-only folder: the old image is gone"
no_clock="old unreferenced images are not being removed"
expect_log_count "warnings of a run without a clock" 1 "$no_clock"
log_text | grep -F "$no_clock" | grep -F "Read-only file system" >/dev/null ||
  fail "the warning does not say why: $(log_text | grep -F "$no_clock")"
stop_app
echo "image cleanup clock: ok"

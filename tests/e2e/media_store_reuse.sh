# The media store hands back a file it finds under a content name only when the file holds the
# bytes being stored, and that file then counts as stored now: a damaged file is written whole
# again, and an image that no project names any more, old enough for the clean-up, is kept once
# the user pastes it again.
source "$(dirname "$0")/lib/headless.bash"
source "$(dirname "$0")/lib/stored_images.bash"
start_app
convert -size 16x16 xc:green "$T/green.png"
convert -size 16x16 xc:blue "$T/blue.png"

# A damaged file: persist_image_source of a PNG, the stored file cut to 10 bytes, the same PNG
# persisted again.
stored="$(persist_file "$T/green.png")"
truncate -s 10 "$stored"
expect_eq "the path of the damaged file" "$stored" "$(persist_file "$T/green.png")"
cmp -s "$T/green.png" "$stored" || fail "the damaged file was kept: $(stat -c %s "$stored") bytes"

# An old file pasted again: persist_image_binary, the file three days old and in no project, the
# same bytes persisted again; a save of another project keeps it, and the save that names it
# finds it.
save_project p0 "$stored"
pasted="$(persist_bytes "$T/blue.png")"
touch -d '3 days ago' "$pasted"
expect_eq "the path of the pasted image" "$pasted" "$(persist_bytes "$T/blue.png")"
save_project p1 /elsewhere/unrelated.png
[ -f "$pasted" ] || fail "the image pasted again was removed by the next save"
save_project p2 "$pasted"
cmp -s "$T/blue.png" "$pasted" || fail "the save that names the pasted image finds no whole file"
echo "media store reuse: ok"

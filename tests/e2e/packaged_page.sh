# The packaged interface: every path answers, missing ones with the entry page, which is served
# as built (apart from the bridge tag the headless shell puts at the top of <head>).
source "$(dirname "$0")/lib/headless.bash"
start_app
ui="${VELMORA_SOURCE_DIR:-$(dirname "$0")/../..}/ui"

bridge='<script src="/__shell/init.js"></script>'
for path in / /settings /missing.js /Index.html; do
  get "$path" -D "$T/headers" -o "$T/page"
  grep -qi '^content-type: text/html' "$T/headers" || fail "$path is not served as HTML"
  grep -qF "$bridge" "$T/page" || fail "$path carries no bridge"
  cmp -s <(sed "s#$bridge##" "$T/page") "$ui/index.html" || fail "$path is not the entry page"
done

get /assets/main.js -D "$T/headers" -o "$T/script"
grep -qi '^content-type: text/javascript' "$T/headers" || fail "the entry script is not JavaScript"
cmp -s "$T/script" "$ui/assets/main.js" || fail "the entry script differs"
get /assets/main.js/ -o "$T/script"
cmp -s "$T/script" "$ui/assets/main.js" || fail "a trailing slash does not find the entry script"
get /app-icon.png -D "$T/headers" -o "$T/icon"
grep -qi '^content-type: image/png' "$T/headers" || fail "the icon is not PNG"

get /__shell/init.js -o "$T/init.js"
grep -qF '__VELMORA_IPC__' "$T/init.js" || fail "the bridge script is missing"

stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

# The stand-in page in headless Chromium: it loads from the headless shell, its bridge reports the
# page load and frontend_ready, it shows the name and version, and its title bar and "Show data
# folder" button reach the window and opener operations.
source "$(dirname "$0")/lib/headless.bash"
here="$(cd "$(dirname "$0")" && pwd)"
[ -d "$here/node_modules/playwright-core" ] || fail "playwright-core is missing: run scripts/setup"
[ -x /usr/bin/chromium ] || fail "/usr/bin/chromium is missing: run scripts/setup"
start_app
mkdir -p "$APP_DATA"

node "$here/browser_page.mjs" "$(jq -r .url "$T/info.json")" "$T/profile" >"$T/report.json" ||
  fail "the browser run failed: $(cat "$T/report.json")"
report() { jq -c "$1" "$T/report.json"; }
expect_eq "title" '"Quillmoor / quillmoor"' "$(report .title)"
expect_eq "token dropped from the address" "\"$BASE/\"" "$(report .location)"
expect_eq "name" '"Quillmoor"' "$(report .name)"
expect_eq "version" '"Version 0.1.36"' "$(report .version)"
expect_eq "bridge" '"function"' "$(report .bridge)"
expect_eq "global object" '["app","core","dialog","event","opener","path","window"]' "$(report .globals)"
expect_eq "no errors in the page" '[]' "$(report .problems)"
expect_eq "status" '""' "$(report .status)"
expect_eq "maximized by the title bar" "true" "$(get /__windows | jq '.[0].maximized')"
expect_eq "data folder revealed" "[\"$APP_DATA\"]" "$(get /__recorded | jq -c '.opener[0].revealItems')"

expect_log_count "page-load reveal" 1 'main page loaded, revealing main window'
expect_log_count "frontend_ready" 1 'frontend_ready received, revealing main window'
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

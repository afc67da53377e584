# The main window is created hidden; with no page loaded the fallback reveals it after 3.5 s with
# one warning, and every frontend_ready reveals it again with its own record.
source "$(dirname "$0")/lib/headless.bash"
start_app

expect_eq "hidden at start" "false" "$(ipc_value 'plugin:window|is_visible')"
sleep 1
expect_eq "hidden after 1 s" "false" "$(ipc_value 'plugin:window|is_visible')"
sleep 3.5
expect_eq "visible after the fallback" "true" "$(ipc_value 'plugin:window|is_visible')"
expect_eq "timeout warnings" "1" "$(log_count 'frontend_ready timeout after 3500ms, forcing main window reveal')"

for _ in 1 2 3; do expect_eq "frontend_ready" "null" "$(ipc_value frontend_ready)"; done
expect_eq "ready records" "3" "$(log_count 'frontend_ready received, revealing main window')"
expect_eq "page-load records" "0" "$(log_count 'main page loaded, revealing main window')"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

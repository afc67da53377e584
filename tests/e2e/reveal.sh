# The main window is created hidden; with no page loaded the fallback reveals it after 3.5 s with
# one warning, and every frontend_ready reveals it again with its own record.
source "$(dirname "$0")/lib/headless.bash"
start_app

# "Hidden" is only asserted for an answer that came well before the fallback was due, counted
# from the application's first record (the fallback's timer starts later, in the setup step); the
# reveal is awaited rather than expected at a fixed moment.
app_start=$(record_ms 'Velmora starting...')
expect_hidden() {  # expect_hidden <what>
  local visible
  visible="$(ipc_value 'plugin:window|is_visible')"
  if [ $(($(now_ms) - app_start)) -lt 3000 ]; then expect_eq "$1" "false" "$visible"; fi
}
expect_hidden "hidden at start"
sleep 1
expect_hidden "hidden after 1 s"
visible=false
shown() {
  visible="$(ipc_value 'plugin:window|is_visible')"
  [ "$visible" = true ]
}
wait_until 30 shown || true
expect_eq "visible after the fallback" "true" "$visible"
expect_log_count "timeout warnings" 1 'frontend_ready timeout after 3500ms, forcing main window reveal'

for _ in 1 2 3; do expect_eq "frontend_ready" "null" "$(ipc_value frontend_ready)"; done
expect_log_count "ready records" 3 'frontend_ready received, revealing main window'
expect_eq "page-load records" "0" "$(log_count 'main page loaded, revealing main window')"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

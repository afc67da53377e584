# The main window is created hidden; with no page loaded the fallback reveals it after 3.5 s with
# one warning, and every frontend_ready reveals it again with its own record.
source "$(dirname "$0")/lib/headless.bash"
start_app

# Times are read around each check, so that a slow machine shifts the checks, not the verdicts:
# "hidden" is only asserted for an answer that came well before the fallback was due, and the
# reveal is awaited rather than expected at a fixed moment.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
started=$(now_ms)  # the setup step (and so the fallback's timer) started before this
expect_eq "hidden at start" "false" "$(ipc_value 'plugin:window|is_visible')"
sleep 1
visible="$(ipc_value 'plugin:window|is_visible')"
if [ $(($(now_ms) - started)) -lt 3000 ]; then expect_eq "hidden after 1 s" "false" "$visible"; fi
visible=false
for _ in $(seq 1 150); do
  visible="$(ipc_value 'plugin:window|is_visible')"
  [ "$visible" = true ] && break
  sleep 0.1
done
expect_eq "visible after the fallback" "true" "$visible"
expect_eq "timeout warnings" "1" "$(log_count 'frontend_ready timeout after 3500ms, forcing main window reveal')"

for _ in 1 2 3; do expect_eq "frontend_ready" "null" "$(ipc_value frontend_ready)"; done
expect_eq "ready records" "3" "$(log_count 'frontend_ready received, revealing main window')"
expect_eq "page-load records" "0" "$(log_count 'main page loaded, revealing main window')"
stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
echo "ok"

# Work that the application's end cuts at its bound is named in the log, so that what a user paid
# for or sent can still be found: a Dreamina run that has printed its submit id and never ends
# (the tool is ended, and the warning names the run and the id), and requests of the HTTP bridge
# to a peer that accepts and never answers (the warnings name the commands and the stream id).
# One end covers them all; every record checked comes after the application's own record that
# the end has reached its bound.
source "$(dirname "$0")/lib/headless.bash" || exit 1
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
PEER_PID=""
TOOL_PID=""
end_helpers() {
  if [ -n "$PEER_PID" ]; then kill "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; fi
  if [ -n "$TOOL_PID" ]; then kill -KILL "$TOOL_PID" 2>/dev/null || true; fi
  PEER_PID=""
  TOOL_PID=""
}
trap 'end_helpers; cleanup' EXIT

# The stand-in tool: text2image prints its submission, writes its pid and then never ends.
mkdir -p "$T/bin"
cat >"$T/bin/dreamina" <<SH
#!/bin/sh
[ "\$1" = text2image ] || exit 1
printf '%s\n' '{"submit_id":"sub-1","gen_status":"querying"}'
echo \$\$ >"$T/tool.pid.tmp" && mv "$T/tool.pid.tmp" "$T/tool.pid"
exec sleep 3600
SH
chmod +x "$T/bin/dreamina"
unset APPDATA LOCALAPPDATA USERPROFILE
export PATH="$T/bin:/usr/bin:/bin" no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"

# The peer: accepts every connection, reads nothing, answers nothing and keeps it open.
python3 - "$T/peer.port" "$T/peer.accepted" <<'PY' &
import os, socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as f:
        f.write("accepted\n")
PY
PEER_PID=$!
wait_until 60 test -s "$T/peer.port" || fail "the peer did not start"
PEER="http://127.0.0.1:$(cat "$T/peer.port")"

start_app
ipc dreamina_text2image '{"prompt":"a lighthouse"}' >/dev/null 2>&1 &
callers=($!)
ipc custom_http_request "{\"request\":{\"url\":\"$PEER/v1/chat\",\"method\":\"POST\",\"body\":{\"model\":\"m\"}}}" >/dev/null 2>&1 &
callers+=($!)
ipc custom_http_stream_request "{\"request\":{\"url\":\"$PEER/v1/stream\",\"method\":\"POST\",\"body\":{\"model\":\"m\"}},\"streamId\":\"st-1\"}" >/dev/null 2>&1 &
callers+=($!)
wait_until 60 test -s "$T/tool.pid" || fail "the stand-in tool did not run"
TOOL_PID="$(cat "$T/tool.pid")"
accepted_two() { [ "$(grep -c accepted "$T/peer.accepted" 2>/dev/null)" = 2 ]; }
wait_until 60 accepted_two || fail "the peer did not get both requests"

stop_app
expect_eq "exit code" "0" "$EXIT_CODE"
for caller in "${callers[@]}"; do wait "$caller" 2>/dev/null || true; done
ended() { ! kill -0 "$TOOL_PID" 2>/dev/null; }
wait_until 60 ended || fail "the stand-in tool (pid $TOOL_PID) outlived the application"
TOOL_PID=""

# The warnings after the record that the end gave up waiting, in the order they were logged.
bound_line="$(log_text | grep -nF 'pieces of work still in flight' | head -n 1 | cut -d: -f1)"
[ -n "$bound_line" ] || fail "the end did not reach its bound"
after_bound="$(log_text | tail -n "+$bound_line" | grep -F ' WARN ' || true)"
missing=()
named() {  # named <what> <fixed text>...: one warning holds every text
  local record="$after_bound" text
  for text in "${@:2}"; do record="$(grep -F -- "$text" <<<"$record" || true)"; done
  [ -n "$record" ] || missing+=("$1")
}
named "the Dreamina command" "command dreamina_text2image"
named "the Dreamina run and its submit id" "dreamina text2image" "sub-1"
named "the buffered request" "command custom_http_request"
named "the streamed request and its id" "command custom_http_stream_request" "st-1"
((${#missing[@]} == 0)) || fail "not named after the bound: $(printf '[%s] ' "${missing[@]}")"
echo "ok"

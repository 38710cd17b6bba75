#!/usr/bin/env bash
# End-to-end, without a window: the real `tonebridge --headless` (or tonebridge-headless in a
# build without the window) keys the simulated WinKeyer from datagrams with the exact bytes,
# ends on SIGTERM with the keyer's host close and status 0, and never writes the settings file; a port that is taken, a value that does not convert and a
# forward destination that would loop end it with a message and status 1 or 2; with --forward
# it hands the datagrams to the real cwdaemon. Every option out of range ends it with status 2;
# the allow list of the settings file turns other senders away; a forward host is looked up
# while the program serves (asked again while the resolver fails for the moment, and a minute
# later when the name does not exist), SIGTERM ends it during a lookup that never answers, and
# after SIGKILL during one the port is free at once. FAKE_RESOLVER (preloaded) makes names under
# .hang.test, .again.test and .nonesuch.test hang, fail for the moment and not exist.
# Usage: headless_e2e_test.sh TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM FAKE_RESOLVER
# Exits 0 on success, 1 on failure; the cwdaemon part is skipped (with a note) when cwdaemon is
# not installed outside CI.
set -u

if [ $# -ne 3 ]; then
  echo "Usage: $0 TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM FAKE_RESOLVER" >&2
  exit 2
fi
FAKE_RESOLVER=$3
# The preloaded resolver comes before a sanitizer's runtime in a sanitized build.
PRELOAD_ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

SessionInit "$1" "$2"
SessionStartKeyer --raw
printf '[Main]\n; the station box\nport=%s\ndevice=%s\nspeed=18\n' \
  "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"
settings_before=$(cksum <"$SESSION_CONFIG")

# The speed option wins over the file's 18 for this run: 24 WPM (0x18) after the open's 02 00.
SessionStartHeadless --speed 24
opened="0D 0D 0D 00 04 14 00 02 02 00 02 18"
ExpectSimBytes "$opened" "the headless start: synchronising bytes, echo test, host open, speed 24"
WaitUntil 5 "the log line 'Keyer is online'" ProgramSaid "Keyer is online"
echo "ok: --headless starts the server and opens the keyer with the speed option"

SendDatagram 'cq+tu'
sent="$opened 43 51 1C 1D 54 55"
ExpectSimBytes "$sent" "the datagram 'cq+tu'"
# The speed step of 'cq+tu' may still be in effect in the keyer: 1E cancels it, so that the
# new speed takes effect.
SendDatagram '\033220'
sent="$sent 1E 02 14"
ExpectSimBytes "$sent" "the datagram ESC 2 20"
for line in "Sending ...cq+tu" "Setting speed to 20 WPM" "Speed: 20" "Sending text: C"; do
  WaitUntil 5 "the line '$line' on standard output" ProgramSaid "$line"
done
echo "ok: datagrams keyed, log and trace lines on standard output"

kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "SIGTERM: exit status $SESSION_PROGRAM_STATUS"
ExpectSimBytes "$sent 00 03" "the host close after SIGTERM"
[ "$(cksum <"$SESSION_CONFIG")" = "$settings_before" ] ||
  SessionFail "the headless program changed the settings file"
echo "ok: SIGTERM sends the host close and ends with status 0; the settings file is untouched"

# Runs the program once to its end with OPTIONS and checks its status and standard error.
ExpectRefusal() {
  local status=$1 message=$2
  shift 2
  local err="$SESSION_DIR/refusal.err"
  XDG_CONFIG_HOME="$SESSION_DIR/config" LD_PRELOAD="$FAKE_RESOLVER" \
    ASAN_OPTIONS="$PRELOAD_ASAN_OPTIONS" timeout 20 "$SESSION_PROGRAM" "${SESSION_HEADLESS[@]}" "$@" \
    >/dev/null 2>"$err"
  local got=$?
  [ "$got" = "$status" ] || SessionFail "$* ended with status $got, expected $status: $(cat "$err")"
  grep -qF -- "$message" "$err" || SessionFail "$*: standard error lacks '$message': $(cat "$err")"
}

# A port another program holds: the first instance keeps it while it waits for its keyer.
SessionStartHeadless --device "$SESSION_DIR/no-such-keyer"
ExpectRefusal 1 "cannot listen on UDP port $SESSION_PORT: Error on bind [98]: Address already in use"
StopProcess "$SESSION_PROGRAM_PID"
SESSION_PROGRAM_PID=""
ExpectRefusal 2 '"abc" is an invalid integer' --port abc
ExpectRefusal 2 '"fast" is an invalid integer' --speed fast
ExpectRefusal 2 "unrecognized option '--bogus'" --bogus
ExpectRefusal 2 "it would loop" --port "$SESSION_PORT" --forward "127.0.0.1:$SESSION_PORT"
echo "ok: a taken port ends with status 1, bad values and a looping forward with status 2"

# Every value out of range, and every address that cannot be used, from the options or from the
# settings file: status and message. The file's speed and port keep their own conversions.
printf '[Server]\nallow = everyone\n' >"$SESSION_DIR/bad-allow.cfg"
printf '[Server]\nlisten=localhost\n' >"$SESSION_DIR/bad-listen.cfg"
while IFS='|' read -r status message arguments; do
  # shellcheck disable=SC2086 # the arguments are split at spaces on purpose
  ExpectRefusal "$status" "$message" $arguments
done <<CASES
2|--port: 0 is outside 1-65535|--port 0
2|--port: 65536 is outside 1-65535|--port 65536
2|--port: -1 is outside 1-65535|--port -1
2|--speed: -5 is outside 5-99 WPM (what a WinKeyer takes)|--speed -5
2|--speed: 4 is outside 5-99 WPM (what a WinKeyer takes)|--speed 4
2|--speed: 100 is outside 5-99 WPM (what a WinKeyer takes)|--speed 100
2|--speed: 3 is outside 4-60 WPM (what cwdaemon takes)|--speed 3 --forward 127.0.0.1:6789
2|--speed: 61 is outside 4-60 WPM (what cwdaemon takes)|--speed 61 --forward 127.0.0.1:6789
2|--forward: the port must be 1-65535, not 0|--forward localhost:0
2|--forward: the port must be 1-65535, not 70000|--forward localhost:70000
2|--forward wants HOST:PORT, not 'box'|--forward box
2|--forward: "x" is an invalid integer|--forward box:x
2|--listen: 'localhost' is not an IPv4 address|--listen localhost
2|--allow: '10.0.0.0/33' is not an IPv4 address or a.b.c.d/N block|--allow 127.0.0.1,10.0.0.0/33
2|allow: 'everyone' is not an IPv4 address or a.b.c.d/N block|--config $SESSION_DIR/bad-allow.cfg
2|listen: 'localhost' is not an IPv4 address|--config $SESSION_DIR/bad-listen.cfg
CASES
echo "ok: options out of range and unusable addresses end with status 2 and say why"

# The settings file's allow list: a sender it does not name is turned away before the
# interpreter, and named once.
printf '[Main]\nport=%s\ndevice=%s\n\n[Server]\nlisten = 127.0.0.1\nallow = 192.0.2.0/24\n' \
  "$SESSION_PORT" "$SESSION_DIR/no-such-keyer" >"$SESSION_DIR/allow.cfg"
SessionStartHeadless --config "$SESSION_DIR/allow.cfg"
SendDatagram 'cq'
SendDatagram 'tu'
WaitUntil 5 "the line for the sender not allowed" \
  ProgramSaid "Ignored a message from 127.0.0.1: not allowed"
StopProcess "$SESSION_PROGRAM_PID"
SESSION_PROGRAM_PID=""
[ "$(grep -c 'not allowed' "$SESSION_DIR/program.out")" = 1 ] ||
  SessionFail "the sender was not named exactly once: $(cat "$SESSION_DIR/program.out")"
! grep -q '^Sending' "$SESSION_DIR/program.out" ||
  SessionFail "a message from a sender not allowed was interpreted"
ProgramSaid "Server is running on UDP port $SESSION_PORT at 127.0.0.1" ||
  SessionFail "the listen address of the settings file was not used"
echo "ok: the settings file's listen address and allow list are honoured"

# A resolver that fails for the moment is asked again, with a growing gap, while the program
# serves; messages meanwhile are not keyed.
saved_asan_options=${ASAN_OPTIONS-}
export LD_PRELOAD="$FAKE_RESOLVER" ASAN_OPTIONS="$PRELOAD_ASAN_OPTIONS"
SessionStartHeadless --forward box.again.test:6789
WaitUntil 10 "the first retry" ProgramSaid \
  "Cannot look up 'box.again.test' now (Temporary failure in name resolution); asking again in 1 s"
WaitUntil 10 "the second retry" ProgramSaid \
  "Cannot look up 'box.again.test' now (Temporary failure in name resolution); asking again in 2 s"
SendDatagram 'cq'
WaitUntil 5 "the message counted as not keyed" ProgramSaid "Not keyed: 2 characters"
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "retrying lookup, SIGTERM: $SESSION_PROGRAM_STATUS"
echo "ok: a resolver that fails for the moment is asked again while the program serves"

# A lookup that never answers: SIGTERM ends the program at once, and the lookup's child with it.
SessionStartHeadless --forward box.hang.test:6789
WaitUntil 10 "the lookup" ProgramSaid "Looking up the cwdaemon's host 'box.hang.test'"
lookup_child=$(cat "/proc/$SESSION_PROGRAM_PID/task/$SESSION_PROGRAM_PID/children")
[ -n "$lookup_child" ] || SessionFail "no lookup child"
term_sent=$(date +%s%N)
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
took_ms=$((($(date +%s%N) - term_sent) / 1000000))
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "hanging lookup, SIGTERM: $SESSION_PROGRAM_STATUS"
[ ! -e "/proc/$lookup_child" ] || SessionFail "the lookup's child $lookup_child outlived the program"
echo "ok: SIGTERM during a lookup that never answers ends the program (after ${took_ms} ms)"

# SIGKILL during a lookup that never answers: the command port is free at once for the program
# that the service starts next (the lookup's child holds none of the program's descriptors), and
# the child goes with the program.
SessionStartHeadless --forward box.hang.test:6789
WaitUntil 10 "the lookup" ProgramSaid "Looking up the cwdaemon's host 'box.hang.test'"
lookup_child=$(cat "/proc/$SESSION_PROGRAM_PID/task/$SESSION_PROGRAM_PID/children")
[ -n "$lookup_child" ] || SessionFail "no lookup child"
kill -KILL "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
unset LD_PRELOAD
SessionStartHeadless --device "$SESSION_DIR/no-such-keyer"
WaitUntil 5 "the restarted program's server" ProgramSaid "Server is running on UDP port $SESSION_PORT"
StopProcess "$SESSION_PROGRAM_PID"
SESSION_PROGRAM_PID=""
WaitUntil 5 "the lookup's child $lookup_child to end with the program" ProcessGone "$lookup_child"
echo "ok: after SIGKILL during a lookup the port is free at once and the lookup's child is gone"

# A name that does not exist (yet) is asked again after a minute, while the program serves:
# a station box that boots before its name server comes up once the name is there.
export LD_PRELOAD="$FAKE_RESOLVER"
SessionStartHeadless --forward box.nonesuch.test:6789
WaitUntil 10 "the retry of the name that does not exist" ProgramSaid \
  "Cannot find the host 'box.nonesuch.test' (Name or service not known); asking again in 60 s"
SendDatagram 'cq'
WaitUntil 5 "the message counted as not keyed" ProgramSaid "Not keyed: 2 characters"
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "unknown host, SIGTERM: $SESSION_PROGRAM_STATUS"
echo "ok: a forward host that does not exist is asked again while the program serves"
unset LD_PRELOAD
ASAN_OPTIONS=$saved_asan_options
[ -n "$ASAN_OPTIONS" ] || unset ASAN_OPTIONS

daemon=$(command -v cwdaemon || ls /usr/sbin/cwdaemon 2>/dev/null)
if [ -z "$daemon" ]; then
  [ -z "${CI:-}" ] || SessionFail "cwdaemon is not installed"
  echo "note: cwdaemon is not installed; the forwarding part is skipped"
  exit 0
fi
daemon_port=$(FreeUdpPort) || SessionFail "no free UDP port for cwdaemon"
"$daemon" -n -d null -x n -p "$daemon_port" -y i >"$SESSION_DIR/cwdaemon.log" 2>&1 &
daemon_pid=$!
trap 'StopProcess "$daemon_pid"; SessionCleanup' EXIT
DaemonListens() {
  grep -q ":$(printf '%04X' "$daemon_port") " /proc/net/udp
}
WaitUntil 10 "cwdaemon to listen on UDP port $daemon_port" DaemonListens
DaemonSaid() {
  grep -qF -- "$1" "$SESSION_DIR/cwdaemon.log"
}

SessionStartHeadless --speed 22 --forward "127.0.0.1:$daemon_port"
WaitUntil 10 "cwdaemon to get the speed of the start" DaemonSaid 'requested morse speed [wpm]: "22"'
# The interpreter hands the text over one character at a time, and each goes on as a datagram
# of its own: the daemon queues them in order.
DaemonText() {
  [ "$(sed -n 's/^.*request: "\(.\)"$/\1/p' "$SESSION_DIR/cwdaemon.log" | tr -d '\n')" = "$1" ]
}
SendDatagram 'cq de test'
WaitUntil 10 "cwdaemon to get the text CQ DE TEST" DaemonText "CQ DE TEST"
SendDatagram '\033225'
WaitUntil 10 "cwdaemon to get the speed 25" DaemonSaid 'requested morse speed [wpm]: "25"'
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "--forward, SIGTERM: status $SESSION_PROGRAM_STATUS"
echo "ok: --forward hands text and speed to the real cwdaemon"

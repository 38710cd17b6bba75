#!/usr/bin/env bash
# End-to-end, without a window: the real `tonebridge --headless` (or tonebridge-headless in a
# build without the window) keys the simulated WinKeyer from datagrams with the exact bytes,
# ends on SIGTERM with the keyer's host close and status 0, and never writes the settings file; a port that is taken, a value that does not convert and a
# forward destination that would loop end it with a message and status 1 or 2; with --forward
# it hands the datagrams to the real cwdaemon.
# Usage: headless_e2e_test.sh TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM
# Exits 0 on success, 1 on failure; the cwdaemon part is skipped (with a note) when cwdaemon is
# not installed outside CI.
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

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
SendDatagram '\033220'
sent="$sent 02 14"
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
  XDG_CONFIG_HOME="$SESSION_DIR/config" timeout 20 "$SESSION_PROGRAM" "${SESSION_HEADLESS[@]}" "$@" \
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
ExpectRefusal 2 "cannot find the host 'no-such-host.invalid'" --forward no-such-host.invalid:6789
echo "ok: a taken port ends with status 1, bad values and a looping forward with status 2"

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

#!/usr/bin/env bash
# End-to-end: the real Tonebridge on a private X display, driven with the mouse and keyboard as
# a user would, keying the simulated WinKeyer from datagrams sent by a client. Checks the exact
# bytes the keyer receives, that Quit ends the program with status 0 after the keyer's host
# close, and the settings file it leaves.
# Usage: tonebridge_e2e_test.sh TONEBRIDGE WINKEYER_SIM
# Exits 0 on success, 1 on failure, 77 (skipped) when Xvfb or xdotool is missing outside CI.
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  if [ -z "${CI:-}" ]; then
    echo "SKIP: Xvfb and xdotool are needed (scripts/install-deps.sh installs them)"
    exit 77
  fi
fi

# shellcheck source-path=SCRIPTDIR source=../../station/e2e/session.sh
source "$(dirname "$0")/../../station/e2e/session.sh" || exit 1

SessionInit "$1" "$2"
SessionStartDisplay
SessionStartKeyer --raw

# The user's settings from an earlier run: the keyer on the simulator, the server on a free
# port, another speed than the one typed below, and a comment of the user's own.
printf '[Main]\n; the keyer on the desk\nport=%s\ndevice=%s\nspeed=18\n' \
  "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"

SessionStartProgram
echo "window $SESSION_WINDOW on $SESSION_DISPLAY, port $SESSION_PORT, keyer $SESSION_LINK"

# Nothing is opened before the user asks.
! ProgramListens || SessionFail "the program listens before Start server was clicked"
[ -z "$(SimBytes)" ] || SessionFail "the keyer received bytes before Open keyer was clicked"

SessionClick btnServer
WaitUntil 10 "the program to listen on UDP port $SESSION_PORT after Start server" ProgramListens
echo "ok: Start server binds 0.0.0.0:$SESSION_PORT"

# The speed typed into the field is the one the keyer gets when it is opened: 24 WPM (0x18).
# The first speed command carries the keyer's speed before any was set (0).
SessionType edtSpeed 24
SessionClick btnOpenKeyer
opened="0D 0D 0D 00 04 14 00 02 02 00 02 18"
ExpectSimBytes "$opened" "Open keyer: synchronising bytes, echo test, host open, speed 24"
echo "ok: Open keyer"

# Text is upper-cased; '+' raises the speed by 5 as a buffered speed change (24 + 5 = 0x1D).
SendDatagram 'cq+tu'
sent="$opened 43 51 1C 1D 54 55"
ExpectSimBytes "$sent" "the datagram 'cq+tu'"

# '?' is keyed as the merged letters U D; the carriage return ends the text.
SendDatagram 'de f?\r\n'
sent="$sent 44 45 20 46 1B 55 44"
ExpectSimBytes "$sent" "the datagram 'de f?' with a line end"

# ESC 2 and two digits set the speed: 20 WPM.
# The speed step of 'cq+tu' may still be in effect in the keyer: 1E cancels it first.
SendDatagram '\0332' # the speed command without its number: the keyer gets 30 WPM (0x1E)
sent="$sent 1E 02 1E"
ExpectSimBytes "$sent" "the datagram ESC 2"
SendDatagram '\033220'
sent="$sent 02 14"
ExpectSimBytes "$sent" "the datagram ESC 2 20"

# Bytes that no command uses give no keyer bytes: ESC 3 is ignored, '~' ends the text at once.
SendDatagram '\0333800'
SendDatagram '~test'
# ESC 4 aborts: the keyer's clear-buffer command.
SendDatagram '\0334'
sent="$sent 0A"
ExpectSimBytes "$sent" "the datagrams ESC 3 800, '~test' and ESC 4"
echo "ok: datagrams keyed"

# The keyer's cable is pulled (the simulator hangs its pseudo-terminal up and removes the link):
# the program lets the device go within a second, so that the returning keyer gets its name
# back; plugged in again, it is opened again by itself, as the Open keyer button would: the
# stored speed (20) with the open, then the speed field's 24.
device=$(readlink "$SESSION_LINK")
# A descriptor of a pseudo-terminal whose other end has closed reads "/dev/pts/N (deleted)": it
# is still held until the program closes it.
ProgramHolds() {
  find "/proc/$SESSION_PROGRAM_PID/fd" \( -lname "$1" -o -lname "$1 (deleted)" \) 2>/dev/null |
    grep -q .
}
ProgramHolds "$device" || SessionFail "the program does not hold $device"
kill -USR1 "$SESSION_SIM_PID"
pulled=${EPOCHREALTIME/./}
while ProgramHolds "$device"; do
  now=${EPOCHREALTIME/./}
  ((now - pulled < 1000000)) ||
    SessionFail "the program still holds $device a second after the keyer went away"
  sleep 0.01
done
now=${EPOCHREALTIME/./}
echo "ok: unplugged: the device is let go after $(((now - pulled) / 1000)) ms"
kill -USR2 "$SESSION_SIM_PID"
sent="$sent 0D 0D 0D 00 04 14 00 02 02 14 02 18"
ExpectSimBytes "$sent" "plugged in again: the keyer opened by itself"
SendDatagram 'e'
sent="$sent 45"
ExpectSimBytes "$sent" "the datagram 'e' after the keyer came back"
echo "ok: plugged in again: opened by itself, keying"

# Quit closes the keyer (host close), saves the settings and ends the program with status 0.
SessionClick btnServer
SessionAwaitExit 20
[ "$SESSION_PROGRAM_STATUS" -eq 0 ] ||
  SessionFail "the program exited with status $SESSION_PROGRAM_STATUS after Quit"
ExpectSimBytes "$sent 00 03" "Quit: the keyer's host close"
echo "ok: Quit exits 0 after the keyer's host close"

# The keying engine's trace on standard output, complete although the program has ended: one
# line per accepted character ('+' has none), one per speed, the open and the close.
expected_trace="Device: $SESSION_LINK
After sending null command
After sending echo command: 20
Firmware version: 23
Speed: 0
Speed: 24
Sending text: C
Sending text: Q
Sending text: T
Sending text: U
Sending text: D
Sending text: E
Sending text:  
Sending text: F
Sending text: ?
Speed: 30
Speed: 20
Device: $SESSION_LINK
After sending null command
After sending echo command: 20
Firmware version: 23
Speed: 20
Speed: 24
Sending text: E
WinKeyer closed"
actual_trace=$(cat "$SESSION_DIR/program.out")
[ "$actual_trace" = "$expected_trace" ] ||
  SessionFail "standard output:
$actual_trace
---- expected:
$expected_trace"
echo "ok: trace on standard output"

# The keys that were there are replaced in place, the comment stays, and the window's position
# and size are added at the end of the section: where it was shown (no window manager moves it).
expected_settings=$(printf '[Main]\n; the keyer on the desk\nport=%s\ndevice=%s\nspeed=24\n%s' \
  "$SESSION_PORT" "$SESSION_LINK" 'width=382
height=487
top=10
left=10')
actual_settings=$(cat "$SESSION_CONFIG")
[ "$actual_settings" = "$expected_settings" ] ||
  SessionFail "settings file after Quit:
$actual_settings
---- expected:
$expected_settings"
[ "$(tail -c 1 "$SESSION_CONFIG" | od -An -tx1 | tr -d ' ')" = 0a ] ||
  SessionFail "the settings file does not end with a line feed"
echo "ok: settings saved"
echo "PASS"

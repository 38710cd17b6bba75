#!/usr/bin/env bash
# End-to-end, without a window: the keyer's own settings from the settings file's [Keyer]
# section. The real `tonebridge --headless` sends them, every key set, after the open and its
# speed; the simulated WinKeyer decodes them (it prints its settings on SIGHUP). The keyer is
# then unplugged and plugged in again (SIGUSR1, SIGUSR2): it comes back with its stored
# settings, and the program, which reads the file afresh at the reopen, sets it up again with
# what the file says by then, naming in its log the value it cannot use.
# Usage: keyer_settings_e2e_test.sh TONEBRIDGE WINKEYER_SIM
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

# The settings file with WEIGHT and FARNSWORTH; every other key as below.
WriteConfig() {
  cat >"$SESSION_CONFIG" <<EOF
[Main]
port=$SESSION_PORT
device=$SESSION_LINK
speed=24

[Keyer]
; a left-handed operator on iambic A, an amplifier keyed through the PTT
mode=iambic-a
swap_paddles=yes
autospace=yes
contest_spacing=no
ptt=yes
sidetone=off
key_output=both
hang=2
sidetone_hz=600
weight=$1
ptt_lead_ms=40
ptt_tail_ms=30
farnsworth=$2
EOF
}

SimSettingsCount() {
  (($(grep -c '^settings: ' "$SESSION_DIR/sim.log") >= $1))
}

# Asks the simulator for its settings (the COUNT-th time) and requires EXPECTED.
ExpectSimSettings() {
  local count=$1 expected=$2 what=$3
  kill -HUP "$SESSION_SIM_PID"
  WaitUntil 10 "$what: the simulator's settings" SimSettingsCount "$count"
  local settings
  settings=$(grep '^settings: ' "$SESSION_DIR/sim.log" | sed -n "${count}p")
  [ "$settings" = "settings: $expected" ] ||
    SessionFail "$what: the keyer's settings are [$settings], expected [settings: $expected]"
}

SessionInit "$1" "$2"
SessionStartKeyer --raw
WriteConfig 60 25

# After the open's speed (02 00, none stored yet) and before the session's speed 24 (02 18):
# 0E 1A (iambic A, paddles swapped, autospace), 09 2D (hang 2, both key outputs, no sidetone,
# PTT), 01 07 (571 Hz, nearest 600), 03 3C (weight 60), 04 04 03 (40 and 30 ms), 0D 19 (25).
SessionStartHeadless
set_up="0E 1A 09 2D 01 07 03 3C 04 04 03 0D 19"
opened="0D 0D 0D 00 04 14 00 02 02 00 $set_up 02 18"
ExpectSimBytes "$opened" "the start: open exchange, speed 0, the keyer's settings, speed 24"
WaitUntil 5 "the log line 'Keyer is online'" ProgramSaid "Keyer is online"
WaitUntil 5 "the trace line of the mode register" ProgramSaid "Keyer setting: 0E 1A"
! grep -q '^Keyer setting "' "$SESSION_DIR/program.out" ||
  SessionFail "a log line about a value that is good: $(grep '^Keyer setting "' "$SESSION_DIR/program.out")"
ExpectSimSettings 1 "speed 24, buffered speed none, Farnsworth 25, PTT lead 40 ms, PTT tail 30 ms, \
pot 0+0, mode 1A, pins 2D, weight 60, sidetone 07, key up" "after the open"
echo "ok: every key of [Keyer] sent after the open's speed and decoded by the keyer"

# The operator changes the file while the program runs; the next open reads it.
WriteConfig 70 fast
kill -USR1 "$SESSION_SIM_PID"
WaitUntil 10 "the log line 'Keyer is NOT online'" ProgramSaid "Keyer is NOT online"
kill -USR2 "$SESSION_SIM_PID"
# The reopen sends the stored speed 24 with the open; the refused Farnsworth is not sent.
reopened="0D 0D 0D 00 04 14 00 02 02 18 0E 1A 09 2D 01 07 03 46 04 04 03 02 18"
ExpectSimBytes "$opened $reopened" "plugged in again: the keyer opened and set up by itself"
ProgramSaid 'Keyer setting "farnsworth = fast" not used: farnsworth takes off or 10 to 99' ||
  SessionFail "no log line names the Farnsworth value that cannot be used"
ExpectSimSettings 2 "speed 24, buffered speed none, Farnsworth off, PTT lead 40 ms, PTT tail 30 ms, \
pot 0+0, mode 1A, pins 2D, weight 70, sidetone 07, key up" "after the reopen"
echo "ok: the reopen reads the file afresh and sets the returning keyer up again"

SendDatagram 'e'
ExpectSimBytes "$opened $reopened 45" "the datagram 'e' after the keyer came back"
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "SIGTERM: exit status $SESSION_PROGRAM_STATUS"
echo "ok: keying after the reopen"

#!/usr/bin/env bash
# End-to-end, without a window: the keyer's speed knob. The real `tonebridge --headless` with
# `[Keyer] knob = 15-40` sets the knob up at the open (05 0F 19 FF, 02 00, 07) and keys a long
# macro at the start speed of 20 WPM on the realistic simulated WinKeyer, whose knob only
# reports a turn while a host speed is in force. Halfway through the macro the operator turns
# the knob to 30 WPM (a command on the simulator's standard input): the program answers the
# report with 02 1E, the keyer keys the rest at 30 WPM, and the log says "Speed 30 WPM from the
# knob". The elements' lengths before and after the turn come from the simulator's own clock.
# Usage: knob_e2e_test.sh TONEBRIDGE WINKEYER_SIM
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

TimingLines() {
  grep '^timing ' "$SESSION_DIR/sim.log"
}
TimingCountAtLeast() {
  (($(TimingLines | wc -l) >= $1))
}

SessionInit "$1" "$2"
cat >"$SESSION_CONFIG" <<EOC
[Main]
port=$SESSION_PORT
device=$SESSION_LINK
speed=20

[Keyer]
knob=15-40
EOC

# The simulator reads its commands from a pipe that this script holds open.
mkfifo "$SESSION_DIR/commands" || SessionFail "cannot make the command pipe"
exec 4<>"$SESSION_DIR/commands"
"$SESSION_SIM" --raw --knob report --timing --commands "$SESSION_LINK" \
  <"$SESSION_DIR/commands" >"$SESSION_DIR/sim.log" 2>&1 &
SESSION_SIM_PID=$!
WaitUntil 10 "the simulated keyer's device link" test -L "$SESSION_LINK"

SessionStartHeadless
# The open's speed (02 00, none stored yet), the knob's set-up 05 0F 19 FF, 02 00 and the query
# 07, the open's speed again, then the start speed 20 (02 14).
ExpectSimBytes "0D 0D 0D 00 04 14 00 02 02 00 05 0F 19 FF 02 00 07 02 00 02 14" \
  "the open with the knob's set-up"
WaitUntil 5 "the log line 'Keyer is online'" ProgramSaid "Keyer is online"

# Six words: 24 characters, about 10 s at 20 WPM.
macro="TEST TEST TEST TEST TEST TEST"
SendDatagram "$macro"
WaitUntil 20 "two words keyed at the start speed" TimingCountAtLeast 8
echo "knob 30" >&4
WaitUntil 5 "the simulator to turn its knob" grep -qx "knob at 30 WPM" "$SESSION_DIR/sim.log"
WaitUntil 5 "the program's answer 02 1E to the knob's report" SimBytesEndWith "02 1E"
WaitUntil 5 "the log line 'Speed 30 WPM from the knob'" ProgramSaid "Speed 30 WPM from the knob"
WaitUntil 30 "the whole macro keyed" TimingCountAtLeast 24

first=$(TimingLines | head -n 1)
last=$(TimingLines | tail -n 1)
echo "before the turn: $first"
echo "after the turn:  $last"
[[ "$first" == "timing T at "*": 20 WPM, elements 180.0 ms, dot 60.0 ms" ]] ||
  SessionFail "the first T was not keyed at 20 WPM: $first"
[[ "$last" == "timing T at "*": 30 WPM, elements 120.0 ms, dot 40.0 ms" ]] ||
  SessionFail "the last T was not keyed at 30 WPM: $last"
# From the turn on, no character is keyed at 20 WPM again.
after=$(TimingLines | sed -n '/: 30 WPM/,$p')
! grep -q ': 20 WPM' <<<"$after" || SessionFail "20 WPM again after the knob's turn: $after"
echo "ok: the knob turned from 20 to 30 WPM during the macro; the keyer followed at once"

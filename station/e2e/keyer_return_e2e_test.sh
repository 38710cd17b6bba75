#!/usr/bin/env bash
# End-to-end, without a window: the real `tonebridge --headless` finds its keyer again by itself.
# A keyer that does not answer at the start (the simulator stopped with SIGSTOP) and is continued
# 2 s later comes online without a restart; a keyer unplugged and plugged in again 20 ms later
# is opened again, every time, and keys the next text.
# Usage: keyer_return_e2e_test.sh TONEBRIDGE WINKEYER_SIM
# Exits 0 on success, 1 on failure.
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

SessionInit "$1" "$2"
SessionStartKeyer --raw
printf '[Main]\nport=%s\ndevice=%s\nspeed=20\n' "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"

# Lines of the program's output that are exactly LINE.
CountSaid() {
  grep -cxF -- "$1" "$SESSION_DIR/program.out"
}
SaidTimes() {
  (($(CountSaid "$1") >= $2))
}

# The keyer hangs (its firmware stopped) before the program starts.
kill -STOP "$SESSION_SIM_PID" || SessionFail "cannot stop the simulated keyer"
started=$SECONDS
SessionStartHeadless
WaitUntil 10 "the failed first open" ProgramSaid "Error: (1000) WinKeyer USB inicialization failed"
# The scenario's own timing: the keyer comes to 2 s after the start.
sleep 2
kill -CONT "$SESSION_SIM_PID" || SessionFail "cannot continue the simulated keyer"
WaitUntil 10 "the keyer to come online without a restart" ProgramSaid "Keyer is online"
elapsed=$((SECONDS - started))
((elapsed <= 10)) || SessionFail "online only after ${elapsed} s"
ProcessGone "$SESSION_PROGRAM_PID" && SessionFail "the program ended"
SendDatagram 'e'
WaitUntil 10 "the text after the late keyer came" SimBytesEndWith "45"
echo "ok: a keyer that answers only 2 s after the start comes online (after ${elapsed} s) and keys"

# Unplugged and plugged in again 20 ms later, five times over.
for round in 1 2 3 4 5; do
  online=$(CountSaid "Keyer is online")
  lost=$(CountSaid "Keyer is NOT online")
  kill -USR1 "$SESSION_SIM_PID"
  sleep 0.02
  kill -USR2 "$SESSION_SIM_PID"
  WaitUntil 10 "the loss in round $round" SaidTimes "Keyer is NOT online" $((lost + 1))
  WaitUntil 10 "the keyer online again in round $round" SaidTimes "Keyer is online" $((online + 1))
  SendDatagram 't'
  WaitUntil 10 "the text after the replug in round $round" SimBytesEndWith "54"
done
ProcessGone "$SESSION_PROGRAM_PID" && SessionFail "the program ended"
echo "ok: a replug 20 ms after the unplug is opened again and keys, five times"

kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "SIGTERM: exit status $SESSION_PROGRAM_STATUS"
echo "ok: ends with status 0"

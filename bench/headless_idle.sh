#!/usr/bin/env bash
# What the headless program costs at rest: `tonebridge --headless` (the Qt-free loop) with the
# server listening and the keyer open on the simulated WinKeyer. Prints its wakeups and CPU time
# over an idle spell and its resident memory; how long it takes to notice that the keyer's cable
# was pulled (the simulator hangs its line up) and to open the keyer again once it is back; its
# wakeups while it waits for the vanished keyer; and while it waits for a keyer that was never
# plugged in. Asserts nothing.
# Usage: bench/headless_idle.sh BUILD_DIR   (IDLE_SECONDS=30 by default)
set -u

build=${1:-build}
idle_seconds=${IDLE_SECONDS:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../station/e2e/session.sh
source "$root/station/e2e/session.sh" || exit 1
# shellcheck source-path=SCRIPTDIR source=lib/idle_measure.sh
source "$root/bench/lib/idle_measure.sh" || exit 1

SessionInit "$build/bin/tonebridge-headless" "$build/tools/winkeyer-sim"
# shellcheck disable=SC2119
SessionStartKeyer
printf '[Main]\nport=%s\ndevice=%s\n' "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"
SessionStartHeadless
WaitUntil 10 "the keyer to be opened at 32 WPM" grep -q '^speed: 32$' "$SESSION_DIR/sim.log"
start_time=$(Now)

echo "Tonebridge headless ($(basename "$(cd "$build" && pwd)")): server listening, keyer open on"
echo "the simulated WinKeyer"
echo
MeasureIdle "idle, keyer open" "$start_time"
open_wakeups=$IDLE_WAKEUPS
rss=$(Resident)
echo

# Milliseconds from NOW (microseconds) until the program's output has LINE for the COUNTth time.
MsUntilSaid() {
  local since=$1 count=$2 line=$3
  WaitUntil 10 "the line '$line'" eval '(($(grep -cxF -- "$line" "$SESSION_DIR/program.out") >= count))'
  echo $((($(Now) - since) / 1000))
}

pulled=$(Now)
kill -USR1 "$SESSION_SIM_PID"
offline_ms=$(MsUntilSaid "$pulled" 1 "Keyer is NOT online")
MeasureIdle "idle, waiting for the vanished keyer" "$(Now)"
vanished_wakeups=$IDLE_WAKEUPS
plugged=$(Now)
kill -USR2 "$SESSION_SIM_PID"
online_ms=$(MsUntilSaid "$plugged" 2 "Keyer is online")
echo

StopProcess "$SESSION_PROGRAM_PID"
printf '[Main]\nport=%s\ndevice=%s\n' "$SESSION_PORT" "$SESSION_DIR/usb/keyer" >"$SESSION_CONFIG"
SessionStartHeadless
WaitUntil 10 "the program to wait for its keyer" ProgramSaid "Waiting for $SESSION_DIR/usb/keyer to come"
start_time=$(Now)
MeasureIdle "idle, waiting for a keyer that is not plugged in" "$start_time"
waiting_wakeups=$IDLE_WAKEUPS
echo

printf '%-48s %8s   %s\n' "figure" "measured" "goal"
printf '%-48s %8d   %s\n' "wakeups in ${idle_seconds} s idle, keyer open" "$open_wakeups" "none"
printf '%-48s %8d   %s\n' "wakeups in ${idle_seconds} s waiting for the keyer" "$waiting_wakeups" \
  "none"
printf '%-48s %8s   %s\n' "resident memory" "$(Mb "$rss")" "at most 10 MB"
printf '%-48s %8s   %s\n' "cable pulled to \"Keyer is NOT online\"" "$offline_ms ms" \
  "within a second"
printf '%-48s %8d   %s\n' "wakeups in ${idle_seconds} s waiting for the vanished keyer" \
  "$vanished_wakeups" "none"
printf '%-48s %8s   %s\n' "plugged in to \"Keyer is online\"" "$online_ms ms" \
  "(the open takes 220 ms)"

#!/usr/bin/env bash
# What the idle program costs: the real Tonebridge on a private X display with the server started
# and the keyer open on the simulated WinKeyer (both clicked with xdotool, as a user would).
# Prints its CPU time and wakeups (context switches of all its threads) over an idle spell with
# the keyboard focus on a button, then over one with the text cursor blinking in the log, its
# resident memory, and its resident memory after 100,000 datagrams have each added a log line.
# Prints figures beside their goals; asserts nothing.
# Usage: bench/idle.sh BUILD_DIR   (IDLE_SECONDS=30 and LINES=100000 by default)
set -u

build=${1:-build}
idle_seconds=${IDLE_SECONDS:-30}
lines=${LINES:-100000}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../station/e2e/session.sh
source "$root/station/e2e/session.sh" || exit 1
# shellcheck source-path=SCRIPTDIR source=lib/idle_measure.sh
source "$root/bench/lib/idle_measure.sh" || exit 1

# The command socket's receive queue is empty (the program has read every datagram sent).
QueueEmpty() {
  awk -v local="00000000:$(printf '%04X' "$SESSION_PORT")" \
    '$2 == local { split($5, q, ":"); exit (q[2] == "00000000" ? 0 : 1) }' /proc/net/udp
}

# Datagrams the kernel dropped at the command socket because its receive queue was full.
Drops() {
  awk -v local="00000000:$(printf '%04X' "$SESSION_PORT")" '$2 == local { print $13 }' \
    /proc/net/udp
}

SessionInit "$build/bin/tonebridge" "$build/tools/winkeyer-sim"
SessionStartDisplay
# shellcheck disable=SC2119
SessionStartKeyer
printf '[Main]\nport=%s\ndevice=%s\n' "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"
# The trace of 100,000 messages would fill megabytes; it is not what is measured.
SessionStartProgram /dev/null

SessionClick btnServer
WaitUntil 10 "the server to listen on port $SESSION_PORT" ProgramListens
SessionClick btnOpenKeyer
click_time=$(Now)
WaitUntil 10 "the keyer to be opened at 32 WPM" grep -q '^speed: 32$' "$SESSION_DIR/sim.log"

echo "Tonebridge idle and memory ($(basename "$(cd "$build" && pwd)"), server started, keyer open"
echo "on the simulated WinKeyer, Xvfb display $SESSION_DISPLAY)"
echo

# After the click on Open keyer the focus is on that button: no text cursor anywhere. The
# program itself sets no timer and polls nothing; the toolkit has two timers of its own that run
# out in this spell: its pixmap cache flushes once, 30 s after the last repaint that used it (a
# timer event to QPMCache, seen with gdb), and its thread pool ends threads idle for 30 s.
MeasureIdle "idle, focus on the Open keyer button (no text cursor)" "$click_time"
quiet=$IDLE_WAKEUPS
rss_idle=$(Resident)
echo "  (a wakeup about 30 s after the click is the toolkit's pixmap cache flushing, once)"
echo

# A click into the log puts the blinking text cursor there: the toolkit toggles it twice a
# second (cursor flash time 1000 ms), and each toggle is a repaint sent to the X server.
SessionClick m
click_time=$(Now)
MeasureIdle "idle, text cursor blinking in the log" "$click_time"
blinking=$IDLE_WAKEUPS
echo

# The log's cost: the keyer is closed first, so that each datagram adds exactly one log line (an
# open keyer would take the text at 1200 baud, and past the 64 KiB that may wait each message
# would add its "Not keyed" line). Datagrams in batches; each batch is read before the next goes
# out, so that the socket's receive queue never overflows. The socket's drop counter tells
# whether any was lost.
SessionClick btnOpenKeyer
WaitUntil 10 "the keyer to be closed" grep -q '^host close$' "$SESSION_DIR/sim.log"
drops_before=$(Drops)
cpu_before=$(ThreadFigures)
start=$SECONDS
batch=200
exec 4>"/dev/udp/127.0.0.1/$SESSION_PORT"
for ((i = 1; i <= lines; i++)); do
  printf 'cq test de n0call %06d' "$i" >&4
  if ((i % batch == 0)); then
    WaitUntil 60 "the program to read datagram $i" QueueEmpty
  fi
done
exec 4>&-
WaitUntil 60 "the program to read the last datagrams" QueueEmpty
sleep 1 # the last datagram read is handled and drawn
elapsed=$((SECONDS - start))
rss_after=$(Resident)
cpu_ms=$(CpuMsBetween "$cpu_before" "$(ThreadFigures)")
lost=$(($(Drops) - drops_before))

echo "$lines datagrams of 24 bytes, each one log line of 35 characters, in about $elapsed s;"
echo "the program's CPU time for them: $cpu_ms ms; datagrams lost: $lost"
echo

toggles=$((idle_seconds * 2))
printf '%-48s %8s   %s\n' "figure" "measured" "goal"
printf '%-48s %8d   %s\n' "wakeups in ${idle_seconds} s idle, focus on a button" "$quiet" \
  "none of the program's own"
printf '%-48s %8d   %s\n' "wakeups in ${idle_seconds} s idle, cursor blinking in the log" \
  "$blinking" "the toolkit's cursor blink"
printf '%-48s %8s   %s\n' "  the blink's share, per toggle of the cursor" \
  "$(Scaled $((blinking - quiet)) "$toggles" 1)" "($toggles toggles)"
printf '%-48s %8s   %s\n' "resident memory at idle" "$(Mb "$rss_idle")" "at most 40 MB"
printf '%-48s %8s\n' "resident memory after $lines log lines" "$(Mb "$rss_after")"
printf '%-48s %8s   %s\n' "  growth" "$(Mb $((rss_after - rss_idle)))" "at most 30 MB"

#!/usr/bin/env bash
# End-to-end, without a window: the real headless program ([Keyer] dialect = cwdaemon) on the
# realistic simulated WinKeyer, whose own clock (--times) measures what the keyer does.
#  1. Three ESC c 10 and then SIGKILL: the keyer holds one tune only, so the key is down for
#     10.0 s at most; the program logs the two tunes it refused.
#  2. 40 quick speed messages and then a text, on a keyer with nothing to do: the text's first
#     byte reaches the keyer within 0.2 s of the first speed command (the last speed message
#     came after that one).
#  3. A flood of speed messages (up to 100,000 in at most 2 s, to loopback only) and then a text:
#     keyed within 1 s of its sending.
#  4. A keyer whose buffer outlives the host and that pauses 200 ms after the host close: the
#     program is killed during a macro and started again; nothing of the old text begins to be
#     keyed after the new program's first byte, and the new program is online at its first
#     attempt.
# Usage: key_down_bounds_e2e_test.sh TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

# The simulator's lines after the first FROM lines.
SimLogAfter() {
  tail -n +"$(($1 + 1))" "$SESSION_DIR/sim.log"
}

SimLines() {
  wc -l <"$SESSION_DIR/sim.log"
}

# The simulator's time of a line: "speed: 20 @ 3.412 s   [02 14]" gives 3.412.
StampOf() {
  sed -n 's/.* @ \([0-9]*\.[0-9]*\) s.*/\1/p' <<<"$1"
}

# True when A + LIMIT >= B (seconds).
Within() {
  awk -v a="$1" -v b="$2" -v limit="$3" 'BEGIN { exit !(b - a <= limit) }'
}

ProgramSaidCount() {
  (($(grep -cxF -- "$1" "$SESSION_DIR/program.out") >= $2))
}

SimSaidAfter() {
  SimLogAfter "$1" | grep -q -- "$2"
}

StartProgramOnline() {
  SessionStartHeadless
  WaitUntil 10 "$1: the log line 'Keyer is online'" ProgramSaid "Keyer is online"
}

EndProgram() {
  kill -TERM "$SESSION_PROGRAM_PID"
  SessionAwaitExit 10
}

SessionInit "$1" "$2"
SessionStartKeyer --raw --times --realistic
printf '[Main]\nport=%s\ndevice=%s\nspeed=25\n\n[Keyer]\ndialect = cwdaemon\n' \
  "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"

# --- 1. Three tunes of 10 s, then SIGKILL.
StartProgramOnline "tunes"
for _ in 1 2 3; do SendDatagram '\033c10'; done
TunesHandled() {
  local sent refused
  sent=$(grep -c '\[19 0A\]$' "$SESSION_DIR/sim.log")
  refused=$(grep -c '^Refused a tune of 10 s: ' "$SESSION_DIR/program.out")
  ProgramSaidCount "Tuning for 10 s" 3 && ((sent + refused == 3))
}
WaitUntil 10 "the three tunes to be handled" TunesHandled
WaitUntil 10 "the key to go down for the tune" SimSaidAfter 0 '^key down at '
kill -KILL "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
WaitUntil 45 "the key to come up" SimSaidAfter 0 '^key up at '
span=$(grep '^key up at ' "$SESSION_DIR/sim.log" | head -n 1 | sed 's/.*(down \([0-9.]*\) s).*/\1/')
awk -v s="$span" 'BEGIN { exit !(s <= 10.0) }' ||
  SessionFail "three ESC c 10 and SIGKILL: the key was down for $span s by the keyer's clock"
[ "$(grep -c '^key down at ' "$SESSION_DIR/sim.log")" = 1 ] ||
  SessionFail "three ESC c 10 and SIGKILL: the key went down more than once"
[ "$(grep -c '^Refused a tune of 10 s: the keyer holds .* s of key-down already, 10 s at most$' \
  "$SESSION_DIR/program.out")" = 2 ] ||
  SessionFail "the refused tunes were not logged: $(grep '^Refused' "$SESSION_DIR/program.out")"
echo "ok: three ESC c 10 and SIGKILL: the key was down $span s by the keyer's clock, two tunes refused"

# --- 2. 40 quick speed messages, then a text.
StartProgramOnline "speed burst"
# A text keyed first: the start's own speed command and its pause are over.
from=$(SimLines)
SendDatagram 'e'
WaitUntil 10 "the text before the speed messages" SimSaidAfter "$from" '^keyed: E @ '
from=$(SimLines)
for ((wpm = 20; wpm < 60; wpm++)); do SendDatagram "\\0332$wpm"; done
SendDatagram 't'
WaitUntil 10 "the text after the speed messages" SimSaidAfter "$from" '^text: T @ '
first_speed=$(StampOf "$(SimLogAfter "$from" | grep -m 1 '^speed: 20 @ ')")
text=$(StampOf "$(SimLogAfter "$from" | grep -m 1 '^text: T @ ')")
[ -n "$first_speed" ] || SessionFail "speed burst: the first speed command 02 14 was not seen"
Within "$first_speed" "$text" 0.2 ||
  SessionFail "speed burst: the text's first byte came $first_speed -> $text s by the keyer's clock"
speeds=$(SimLogAfter "$from" | grep -c '^speed: ')
echo "ok: 40 speed messages: the text's first byte $(awk -v a="$first_speed" -v b="$text" \
  'BEGIN { printf "%.3f", b - a }') s after the first speed command ($speeds speed commands reached the keyer)"
EndProgram

# --- 3. A flood of speed messages, then a text.
StartProgramOnline "speed flood"
exec 3>"/dev/udp/127.0.0.1/$SESSION_PORT" || SessionFail "no socket for the flood"
flood_end=$((${EPOCHREALTIME/./} + 2000000))
sent=0
# One datagram a printf, in blocks of 1000 between looks at the clock.
while ((sent < 100000 && ${EPOCHREALTIME/./} < flood_end)); do
  { for ((i = sent; i < sent + 1000; i++)); do printf '\0332%d' $((20 + i % 40)); done; } >&3 2>/dev/null
  sent=$((sent + 1000))
done
exec 3>&-
from=$(SimLines)
kill -HUP "$SESSION_SIM_PID"
WaitUntil 10 "the simulator's settings line" SimSaidAfter "$from" '^settings: '
sent_at=$(StampOf "$(SimLogAfter "$from" | grep -m 1 '^settings: ')")
SendDatagram 'k'
WaitUntil 30 "the text after the flood to be keyed" SimSaidAfter "$from" '^keyed: K @ '
keyed_at=$(StampOf "$(SimLogAfter "$from" | grep -m 1 '^keyed: K @ ')")
Within "$sent_at" "$keyed_at" 1.0 ||
  SessionFail "speed flood: the text was sent at $sent_at s and keyed at $keyed_at s"
echo "ok: a flood of $sent speed messages: the text after it keyed $(awk -v a="$sent_at" \
  -v b="$keyed_at" 'BEGIN { printf "%.3f", b - a }') s after its sending"
EndProgram

# --- 4. A killed session's text on a keyer whose buffer outlives the host.
StopProcess "$SESSION_SIM_PID"
SESSION_SIM_PID=""
SessionStartKeyer --raw --times --buffer-outlives-host --host-close-pause 200
StartProgramOnline "macro"
from=$(SimLines)
SendDatagram 'paris paris paris paris paris'
WaitUntil 20 "the macro to be keyed" SimSaidAfter "$from" '^keyed: P @ '
kill -KILL "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
from=$(SimLines)
StartProgramOnline "start after SIGKILL"
ProgramSaid "Keyer is NOT online" && SessionFail "start after SIGKILL: the first open failed"
[ "$(grep -c '^Keyer is online$' "$SESSION_DIR/program.out")" = 1 ] ||
  SessionFail "start after SIGKILL: online more than once"
WaitUntil 10 "the new program's first byte" SimSaidAfter "$from" '\[13\]$'
first_byte=$(StampOf "$(SimLogAfter "$from" | grep -m 1 '\[13\]$')")
# The old text's end: the keyer idle, by its clear buffer or by having keyed it all.
WaitUntil 60 "the keyer to be idle" SimSaidAfter "$from" '^status C0 (idle)'
late=$(SimLogAfter "$from" | grep '^keyed: ' | while read -r line; do
  at=$(StampOf "$line")
  awk -v a="$at" -v f="$first_byte" 'BEGIN { exit !(a >= f) }' && echo "$line"
done)
[ -z "$late" ] ||
  SessionFail "start after SIGKILL: old text keyed after the first byte at $first_byte s: $late"
echo "ok: SIGKILL during a macro: nothing of it keyed after the new program's first byte" \
  "($first_byte s); online at the first attempt"
echo "figures: load $(cut -d' ' -f1-3 /proc/loadavg)"

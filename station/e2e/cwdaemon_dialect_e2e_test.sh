#!/usr/bin/env bash
# End-to-end, without a window: the real headless program reads messages as cwdaemon does
# ([Keyer] dialect = cwdaemon) and keys the realistic simulated WinKeyer. A prosign character is
# keyed as its merged letters; a tune is the keyer's own key-down for its seconds (19 n), which
# the simulator times with its own clock; an abort during a tune lets the key up at once
# (0A, then the key-up 0B 00), and so does the end of the program (0B 00 before the host
# close). The tune's span is the simulator's own measure of the key-down (2 s +- 0.1 s).
# Usage: cwdaemon_dialect_e2e_test.sh TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE|TONEBRIDGE_HEADLESS WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

SimSaidAtLeast() {
  (($(grep -c -- "$1" "$SESSION_DIR/sim.log") >= $2))
}

# The COUNT-th line of the simulator's log that begins with PREFIX, and the line after it.
NthWithNext() {
  grep -A1 -- "^$1" "$SESSION_DIR/sim.log" | grep -v '^--$' | sed -n "$((2 * $2 - 1)),$((2 * $2))p"
}

# The span of the COUNT-th key-down, as the simulator measured it: "key up at 7.215 s (down
# 2.001 s)" gives 2.001.
KeyDownSpan() {
  grep '^key up at ' "$SESSION_DIR/sim.log" | sed -n "$1p" | sed 's/.*(down \([0-9.]*\) s)$/\1/'
}

SessionInit "$1" "$2"
# At the keyer's own time: the tune takes its seconds in real time.
SessionStartKeyer --raw --realistic
printf '[Main]\nport=%s\ndevice=%s\nspeed=40\n\n[Keyer]\ndialect = cwdaemon\n' \
  "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"

SessionStartHeadless
opened="0D 0D 0D 00 04 14 00 02 02 00 02 28"
ExpectSimBytes "$opened" "the start: open exchange, speed 40"
WaitUntil 5 "the log line 'Keyer is online'" ProgramSaid "Keyer is online"
ProgramSaid "Messages are read as cwdaemon reads them" ||
  SessionFail "no log line says that messages are read as cwdaemon reads them"

# '<' is SK, two letters run together: 1B 53 4B.
SendDatagram 'cq de test <'
sent="$opened 43 51 20 44 45 20 54 45 53 54 20 1B 53 4B"
ExpectSimBytes "$sent" "the text 'cq de test <'"
WaitUntil 20 "the keyer to key SK" SimSaidAtLeast '^keyed: <SK>$' 1
echo "ok: 'cq de test <' keyed with SK merged (1B 53 4B)"

# ESC c 2: the key down for 2 s by the keyer's own clock, and up by itself.
SendDatagram '\033c2'
sent="$sent 19 02"
ExpectSimBytes "$sent" "the tune ESC c 2"
WaitUntil 10 "the key to go down for the tune" SimSaidAtLeast '^key down at ' 1
WaitUntil 10 "the key to come up after the tune" SimSaidAtLeast '^key up at ' 1
[ "$(grep -n '^key down at ' "$SESSION_DIR/sim.log" | head -1 | cut -d: -f1)" -lt \
  "$(grep -n '^key up at ' "$SESSION_DIR/sim.log" | head -1 | cut -d: -f1)" ] ||
  SessionFail "the tune: the key came up before it went down"
SimBytesAre "$sent" || SessionFail "the tune: the key came up by a command: [$(SimBytes)]"
span=$(KeyDownSpan 1)
awk -v s="$span" 'BEGIN { exit !(s >= 1.9 && s <= 2.1) }' ||
  SessionFail "the tune ESC c 2: the key was down for $span s, not 2 s +- 0.1 s"
echo "ok: ESC c 2 is the keyer's own key-down (19 02); key down for $span s by the keyer's clock (2 s asked)"

# ESC 4 during a tune of 10 s: the clear buffer lets the key up at once, and the key-up follows.
SendDatagram '\033c10'
sent="$sent 19 0A"
ExpectSimBytes "$sent" "the tune ESC c 10"
WaitUntil 10 "the key to go down for the second tune" SimSaidAtLeast '^key down at ' 2
SendDatagram '\0334'
sent="$sent 0A 0B 00"
ExpectSimBytes "$sent" "the abort during the tune"
WaitUntil 10 "the key to come up at the abort" SimSaidAtLeast '^key up at ' 2
# The key came up with the clear buffer, not by the keyer's time.
next=$(NthWithNext 'key up at ' 2 | sed -n 2p)
[ "$next" = "clear buffer   [0A]" ] ||
  SessionFail "the abort: the key came up before [$next], not with the clear buffer"
echo "ok: ESC 4 during a tune sends 0A then 0B 00 and the key comes up with the 0A, after $(KeyDownSpan 2) s of 10"

# The end of the program during a tune: the key-up goes before the host close.
SendDatagram '\033c10'
sent="$sent 19 0A"
ExpectSimBytes "$sent" "the third tune ESC c 10"
WaitUntil 10 "the key to go down for the third tune" SimSaidAtLeast '^key down at ' 3
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "SIGTERM: exit status $SESSION_PROGRAM_STATUS"
sent="$sent 0B 00 00 03"
ExpectSimBytes "$sent" "the end of the program during a tune"
WaitUntil 10 "the key to come up at the end" SimSaidAtLeast '^key up at ' 3
next=$(NthWithNext 'key up at ' 3 | sed -n 2p)
[ "$next" = "key immediate: 00   [0B 00]" ] ||
  SessionFail "the end: the key came up before [$next], not with the key-up 0B 00"
echo "ok: the end of the program during a tune sends 0B 00 before the host close, after $(KeyDownSpan 3) s of 10"
echo "figures: load $(cut -d' ' -f1-3 /proc/loadavg)"

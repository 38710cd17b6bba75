#!/usr/bin/env bash
# End-to-end, without a window: the real `tonebridge --headless` on one simulated WinKeyer that
# stays in host mode after the host close, as a keyer does whose host went away. The program is
# started three times (each ended with SIGTERM, which sends the host close) and once more after
# it was killed with SIGKILL while keying. Every start must be online within 5 s, and text keyed
# afterwards must find the keyer's settings as stored: no Farnsworth, no PTT lead-in or tail
# left over from the synchronising bytes (the simulator prints its settings on SIGHUP). The
# marker of an open host session is there while the program runs and gone after SIGTERM.
# Usage: host_mode_e2e_test.sh TONEBRIDGE WINKEYER_SIM
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

SessionInit "$1" "$2"
SessionStartKeyer --raw --stays-in-host-mode --realistic --time-scale 0.05
printf '[Main]\nport=%s\ndevice=%s\nspeed=30\n' "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"
stored="speed 30, buffered speed none, Farnsworth off, PTT lead 0 ms, PTT tail 0 ms"

NowMs() {
  echo $(($(date +%s%N) / 1000000))
}

Markers() {
  find "$SESSION_DIR/runtime/tonebridge" -name 'host-*' 2>/dev/null | wc -l
}

SimSaidCount() {
  (($(grep -cF -- "$1" "$SESSION_DIR/sim.log") >= $2))
}

KeyedCount() {
  (($(grep -c '^keyed: ' "$SESSION_DIR/sim.log") >= $1))
}

# Starts the program, requires it online within 5 s of its start, keys a word and requires the
# keyer's settings to be the stored ones (speed 30) afterwards.
settings_seen=0
StartOnlineAndKey() {
  local what=$1 started elapsed keyed
  started=$(NowMs)
  SessionStartHeadless
  WaitUntil 5 "$what: the log line 'Keyer is online'" ProgramSaid "Keyer is online"
  elapsed=$(($(NowMs) - started))
  ((elapsed <= 5000)) || SessionFail "$what: online after $elapsed ms"
  [ "$(Markers)" = 1 ] || SessionFail "$what: no marker of the open host session"
  keyed=$(grep -c '^keyed: ' "$SESSION_DIR/sim.log")
  SendDatagram 'test'
  WaitUntil 10 "$what: the keyer to key TEST" KeyedCount $((keyed + 1))
  settings_seen=$((settings_seen + 1))
  kill -HUP "$SESSION_SIM_PID"
  WaitUntil 10 "$what: the simulator's settings" SimSaidCount "settings: " "$settings_seen"
  local settings
  settings=$(grep '^settings: ' "$SESSION_DIR/sim.log" | tail -n 1)
  [[ "$settings" == "settings: $stored, "* ]] ||
    SessionFail "$what: the keyer was left with [$settings], expected [$stored, ...]"
  echo "ok: $what: online in $elapsed ms, keyed with the stored settings"
}

for start in 1 2 3; do
  StartOnlineAndKey "start $start"
  kill -TERM "$SESSION_PROGRAM_PID"
  SessionAwaitExit 10
  [ "$SESSION_PROGRAM_STATUS" = 0 ] || SessionFail "start $start: exit status $SESSION_PROGRAM_STATUS"
  # The program may be gone before the simulator has read and printed its last bytes.
  WaitUntil 5 "start $start: the host close at the end" SimBytesEndWith "00 03"
  [ "$(Markers)" = 0 ] || SessionFail "start $start: the marker stayed after the host close"
done
echo "ok: three starts on a keyer that stays in host mode"

# Killed while keying a long text with speed steps: the keyer is left in host mode, maybe in the
# middle of a command, and still keys what it holds.
StartOnlineAndKey "start 4"
keyed=$(grep -c '^keyed: ' "$SESSION_DIR/sim.log")
SendDatagram 'paris +paris -paris paris +paris -paris paris +paris -paris paris +paris -paris'
WaitUntil 10 "start 4: the keyer to key the long text" KeyedCount $((keyed + 1))
kill -KILL "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
[ "$(Markers)" = 1 ] || SessionFail "the marker did not outlive SIGKILL"
StartOnlineAndKey "start after SIGKILL"
# The marker said the last host did not end cleanly: the open began with the recovery (no-ops,
# clear buffer, key-up, host close, the exchange with no-ops as its sync), not with the specified
# exchange.
recovered="13 13 13 0A 0B 00 00 03 13 13 13 00 04 14 00 02"
bytes=$(SimBytes)
[[ "$bytes" == *"$recovered"* ]] || SessionFail "start after SIGKILL: no recovery in [$bytes]"
before=${bytes%"$recovered"*}
[[ "$before" != *"0D 0D 0D 00 04 14 " ]] ||
  SessionFail "start after SIGKILL: the specified exchange came before the recovery"
kill -TERM "$SESSION_PROGRAM_PID"
SessionAwaitExit 10
echo "ok: a start after SIGKILL while keying recovers the keyer from host mode"

#!/usr/bin/env bash
# End-to-end, without a window: one program per keyer, and what a failed open says. A second
# headless program (`tonebridge --headless`, or tonebridge-headless alone) on the simulated
# keyer that the first one holds writes nothing to it and says who holds it; every other device
# that cannot be the keyer's line (missing, a directory, a regular file, /dev/null, one the
# account may not open) gets the error line and a line with its cause; a settings path that is
# no regular file, or too large, ends the program with status 1 and the reason.
# Usage: open_errors_test.sh TONEBRIDGE WINKEYER_SIM
# Exits 0 on success, 1 on failure. The permission case needs root (to run the program as
# nobody); it is skipped with a note otherwise. When nobody cannot reach the program (a build in
# a folder of mode 0700) it runs a copy of it from a folder that nobody may enter.
set -u

if [ $# -ne 2 ]; then
  echo "Usage: $0 TONEBRIDGE WINKEYER_SIM" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=session.sh
source "$(dirname "$0")/session.sh" || exit 1

SessionInit "$1" "$2"
SessionStartKeyer --raw
printf '[Main]\nport=%s\ndevice=%s\nspeed=24\n' "$SESSION_PORT" "$SESSION_LINK" >"$SESSION_CONFIG"
SessionStartHeadless
opened="0D 0D 0D 00 04 14 00 02 02 00 02 18"
ExpectSimBytes "$opened" "the first program's open"
WaitUntil 5 "the first program's 'Keyer is online'" ProgramSaid "Keyer is online"
first=$SESSION_PROGRAM_PID

# Runs the program with its own port on DEVICE (and further options), as the user the command
# prefix in RUN_AS names, until its standard output holds every one of the LINES in order;
# then ends it. Every wait is bounded.
RUN_AS=()
ExpectOpenFailure() {
  local device=$1
  shift
  local out="$SESSION_DIR/second.out" port pid
  port=$(FreeUdpPort) || SessionFail "no free UDP port found"
  "${RUN_AS[@]}" "$SESSION_PROGRAM" "${SESSION_HEADLESS[@]}" --config /nonexistent/tonebridge.cfg \
    --port "$port" --device "$device" >"$out" 2>"$SESSION_DIR/second.err" &
  pid=$!
  local expected
  expected=$(printf '%s\n' "$@")
  WaitUntil 10 "the lines of a failed open on $device: $*" OutputHolds "$out" "$expected"
  StopProcess "$pid"
}

# True when FILE holds the lines EXPECTED one after the other.
OutputHolds() {
  local file=$1 expected=$2 first_line
  first_line=$(head -n 1 <<<"$expected")
  grep -qxF -- "$first_line" "$file" || return 1
  grep -xF -A "$(($(wc -l <<<"$expected") - 1))" -- "$first_line" "$file" |
    head -n "$(wc -l <<<"$expected")" | diff -q - <(echo "$expected") >/dev/null
}

# The first program holds the keyer; the tests run as root, whom the terminal's exclusive mode
# lets in, so the lock must keep the second one out.
ExpectOpenFailure "$SESSION_LINK" "Keyer is NOT online" "Error: (16) Device or resource busy" \
  "$SESSION_LINK is in use by process $first (tonebridge-headless)"
# Anything the second program wrote would reach the keyer before this datagram's letter.
SendDatagram 'e'
ExpectSimBytes "$opened 45" "the first program's datagram after the second one gave up"
echo "ok: a second program on the keyer writes nothing and says which process holds it"

directory="$SESSION_DIR/config"
file="$SESSION_DIR/keyer.txt"
echo 'not a keyer' >"$file"
missing="$SESSION_DIR/ttyUSB9"
ExpectOpenFailure "$missing" "Keyer is NOT online" "Error: (9) Bad file number" \
  "$missing: no such device"
ExpectOpenFailure "$directory" "Keyer is NOT online" "Error: (9) Bad file number" \
  "$directory: not a terminal (a directory)"
ExpectOpenFailure "$file" "Keyer is NOT online" "Error: (25) Not a typewriter" \
  "$file: not a terminal (a regular file)"
ExpectOpenFailure /dev/null "Keyer is NOT online" "Error: (25) Not a typewriter" \
  "/dev/null: not a terminal (a character device)"
echo "ok: a missing device, a directory, a regular file and /dev/null each say what is wrong"

# True when the account 65534 (nobody) can run PROGRAM, and the tonebridge-headless beside it
# when there is one: every folder above them open to it.
NobodyReaches() {
  local part
  for part in "$1" "$(dirname "$1")/tonebridge-headless"; do
    [ -e "$part" ] || continue
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$part" || return 1
  done
}

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # A root-owned terminal that only root may open, tried by an account without dialout. A
  # build tree in a folder that nobody may enter (a clone in root's home) runs a copy of the
  # program from a folder of its own that everyone may enter.
  program=$(readlink -f "$SESSION_PROGRAM")
  if ! NobodyReaches "$program"; then
    reachable=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-nobody.XXXXXX") ||
      SessionFail "cannot create a folder for a copy of the program"
    trap 'rm -rf "$reachable"; SessionCleanup' EXIT
    chmod 0755 "$reachable"
    # `tonebridge --headless` runs the tonebridge-headless beside it: both are copied.
    for part in "$program" "$(dirname "$program")/tonebridge-headless"; do
      [ ! -e "$part" ] || cp "$part" "$reachable/" || SessionFail "cannot copy $part to $reachable"
    done
    program="$reachable/$(basename "$program")"
    echo "note: nobody cannot reach $SESSION_PROGRAM; the permission case runs a copy in $reachable"
  fi
  if NobodyReaches "$program"; then
    StopProcess "$first"
    SESSION_PROGRAM_PID=""
    pty=$(readlink "$SESSION_LINK")
    chmod 0600 "$pty"
    saved_program=$SESSION_PROGRAM
    SESSION_PROGRAM=$program
    RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    ExpectOpenFailure "$pty" "Keyer is NOT online" "Error: (9) Bad file number" \
      "$pty: permission denied; join the dialout group (sudo adduser $(id -nu 65534) dialout), then log out and in again"
    RUN_AS=()
    SESSION_PROGRAM=$saved_program
    echo "ok: a device the account may not open says to join the dialout group"
  else
    echo "note: nobody cannot run the program, nor a copy of it in ${reachable:-a folder of its own}; the permission case is skipped"
  fi
else
  echo "note: not root (or no setpriv): the permission case is skipped"
fi

# Settings paths that are no regular file, or too large: refused before they are read.
fifo="$SESSION_DIR/fifo.cfg"
mkfifo "$fifo"
large="$SESSION_DIR/large.cfg"
head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' ';' >"$large"
ExpectSettingsRefused() {
  local path=$1 reason=$2 err="$SESSION_DIR/settings.err" port got
  port=$(FreeUdpPort) || SessionFail "no free UDP port found"
  timeout 20 "$SESSION_PROGRAM" "${SESSION_HEADLESS[@]}" --config "$path" --port "$port" \
    >/dev/null 2>"$err"
  got=$?
  [ "$got" = 1 ] || SessionFail "--config $path ended with status $got, expected 1: $(cat "$err")"
  grep -qF -- "Unable to open file \"$path\": $reason" "$err" ||
    SessionFail "--config $path: standard error lacks the reason '$reason': $(cat "$err")"
}
ExpectSettingsRefused /dev/zero "not a regular file (a character device)"
ExpectSettingsRefused "$fifo" "not a regular file (a FIFO)"
ExpectSettingsRefused "$directory" "not a regular file (a directory)"
ExpectSettingsRefused "$large" "larger than 1 MiB (2097152 bytes)"
echo "ok: /dev/zero, a FIFO, a directory and a 2 MiB file as settings end the program with status 1"

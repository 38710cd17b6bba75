# shellcheck shell=bash disable=SC2034
# (the SESSION_ variables are read by the scripts that source this file)
# A desktop session for driving the real Tonebridge program as a user would: a private X
# display (Xvfb), the simulated WinKeyer on a pseudo-terminal, a settings file in a temporary
# directory, and xdotool clicks on the window's controls. Sourced by the end-to-end test and the
# idle benchmark. Every wait is bounded; SessionCleanup ends every process started here (by its
# own process id) and removes the temporary directory.
#
# Use: SessionInit TONEBRIDGE WINKEYER_SIM; SessionStartDisplay; SessionStartKeyer [OPTIONS];
# write "$SESSION_CONFIG"; SessionStartProgram; SessionClick btnServer; ...; SessionCleanup.

SESSION_PROGRAM=""
SESSION_HEADLESS=()
SESSION_SIM=""
SESSION_DIR=""
SESSION_CONFIG=""
SESSION_LINK=""
SESSION_PORT=""
SESSION_DISPLAY=""
SESSION_WINDOW=""
SESSION_XVFB_PID=""
SESSION_SIM_PID=""
SESSION_PROGRAM_PID=""
SESSION_PROGRAM_STATUS=""

SessionFail() {
  echo "FAIL: $*" >&2
  SessionDump >&2
  exit 1
}

# What the simulator and the program wrote so far, for a failure report.
SessionDump() {
  local f
  for f in sim.log program.out program.err xvfb.log; do
    [ -s "$SESSION_DIR/$f" ] || continue
    echo "---- $f (last 40 lines)"
    tail -n 40 "$SESSION_DIR/$f"
  done
}

# WaitUntil SECONDS DESCRIPTION COMMAND...: polls COMMAND every 50 ms until it succeeds; fails
# the session with DESCRIPTION when SECONDS pass first.
WaitUntil() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || SessionFail "timed out after ${seconds} s waiting for: $what"
    sleep 0.05
  done
}

SessionInit() {
  SESSION_PROGRAM=$1
  SESSION_SIM=$2
  [ -x "$SESSION_PROGRAM" ] || SessionFail "no program at $SESSION_PROGRAM"
  # The option that runs the window's program without its window; tonebridge-headless is
  # that mode already.
  if [ "$(basename "$SESSION_PROGRAM")" = tonebridge-headless ]; then
    SESSION_HEADLESS=()
  else
    SESSION_HEADLESS=(--headless)
  fi
  [ -x "$SESSION_SIM" ] || SessionFail "no simulated keyer at $SESSION_SIM"
  SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-session.XXXXXX") ||
    SessionFail "cannot create a temporary directory"
  mkdir -p "$SESSION_DIR/config" "$SESSION_DIR/runtime"
  chmod 700 "$SESSION_DIR/runtime"
  # tonebridge-headless reads the settings file of the window, tonebridge.cfg.
  local name
  name=$(basename "$SESSION_PROGRAM")
  SESSION_CONFIG="$SESSION_DIR/config/${name%-headless}.cfg"
  SESSION_LINK="$SESSION_DIR/winkeyer"
  SESSION_PORT=$(FreeUdpPort) || SessionFail "no free UDP port found"
  trap SessionCleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Ends a process of ours: TERM, up to three seconds' grace, then KILL; reaps it.
StopProcess() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || {
    wait "$pid" 2>/dev/null
    return 0
  }
  kill -TERM "$pid" 2>/dev/null
  local i
  for ((i = 0; i < 60; i++)); do
    ProcessGone "$pid" && break
    sleep 0.05
  done
  ProcessGone "$pid" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# With SESSION_RECORD set to a directory, what the keyer received and what the program wrote
# are copied there (one folder for each session, named after its script and numbered), so that
# two builds' sessions can be compared line by line.
SessionRecord() {
  [ -n "${SESSION_RECORD:-}" ] || return 0
  local base n=1 f
  base="$SESSION_RECORD/$(basename "$0" .sh)"
  while [ -e "$base.$n" ]; do n=$((n + 1)); done
  mkdir -p "$base.$n" || return 0
  for f in sim.log program.out program.err; do
    [ -f "$SESSION_DIR/$f" ] && cp "$SESSION_DIR/$f" "$base.$n/"
  done
  return 0
}

SessionCleanup() {
  StopProcess "$SESSION_PROGRAM_PID"
  StopProcess "$SESSION_SIM_PID"
  StopProcess "$SESSION_XVFB_PID"
  SESSION_PROGRAM_PID=""
  SESSION_SIM_PID=""
  SESSION_XVFB_PID=""
  if [ -n "$SESSION_DIR" ] && [ -d "$SESSION_DIR" ]; then
    SessionRecord
    if [ -n "${SESSION_KEEP:-}" ]; then
      echo "session files kept in $SESSION_DIR" >&2
    else
      rm -rf "$SESSION_DIR"
    fi
  fi
}

# True when the process has ended (gone, or a zombie waiting to be reaped).
ProcessGone() {
  local state
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# A UDP port below the kernel's ephemeral range that no socket uses now, so that tests which
# bind port 0 cannot take it meanwhile.
FreeUdpPort() {
  local used port i
  used=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/udp /proc/net/udp6 2>/dev/null)
  for ((i = 0; i < 200; i++)); do
    port=$((20000 + RANDOM % 12000))
    grep -qx "$(printf '%04X' "$port")" <<<"$used" || {
      echo "$port"
      return 0
    }
  done
  return 1
}

SessionStartDisplay() {
  command -v Xvfb >/dev/null || SessionFail "Xvfb is not installed (scripts/install-deps.sh)"
  command -v xdotool >/dev/null || SessionFail "xdotool is not installed (scripts/install-deps.sh)"
  # -displayfd: the server picks a free display number and writes it once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$SESSION_DIR/display" >"$SESSION_DIR/xvfb.log" 2>&1 &
  SESSION_XVFB_PID=$!
  WaitUntil 20 "Xvfb to report its display" grep -q '[0-9]' "$SESSION_DIR/display"
  SESSION_DISPLAY=":$(tr -dc 0-9 <"$SESSION_DIR/display")"
  export DISPLAY=$SESSION_DISPLAY
}

# Starts the simulated keyer on SESSION_LINK with the given options; its output goes to sim.log.
SessionStartKeyer() {
  "$SESSION_SIM" "$@" "$SESSION_LINK" >"$SESSION_DIR/sim.log" 2>&1 &
  SESSION_SIM_PID=$!
  WaitUntil 10 "the simulated keyer's device link" test -L "$SESSION_LINK"
}

# Starts the program without a window (`tonebridge --headless`, or tonebridge-headless, with
# the given options) and
# waits until it listens on SESSION_PORT; its standard output goes to program.out.
SessionStartHeadless() {
  XDG_CONFIG_HOME="$SESSION_DIR/config" XDG_RUNTIME_DIR="$SESSION_DIR/runtime" \
    "$SESSION_PROGRAM" "${SESSION_HEADLESS[@]}" "$@" >"$SESSION_DIR/program.out" 2>"$SESSION_DIR/program.err" &
  SESSION_PROGRAM_PID=$!
  WaitUntil 10 "the headless program to listen on UDP port $SESSION_PORT" ProgramListens
}

# True when the program's standard output has a line that is exactly LINE.
ProgramSaid() {
  grep -qxF -- "$1" "$SESSION_DIR/program.out"
}

# Starts the program on the private display with the temporary configuration directory, and
# waits for its window. Its standard output goes to program.out, or to the file given.
SessionStartProgram() {
  local out=${1:-$SESSION_DIR/program.out}
  XDG_CONFIG_HOME="$SESSION_DIR/config" XDG_RUNTIME_DIR="$SESSION_DIR/runtime" \
    QT_QPA_PLATFORM=xcb "$SESSION_PROGRAM" >"$out" 2>"$SESSION_DIR/program.err" &
  SESSION_PROGRAM_PID=$!
  SESSION_WINDOW=$(timeout 20 xdotool search --sync --all --onlyvisible \
    --pid "$SESSION_PROGRAM_PID" --name '^Tonebridge$' 2>/dev/null | head -n 1)
  [ -n "$SESSION_WINDOW" ] || SessionFail "the Tonebridge window did not appear"
}

# The point that a click aims at for each control, relative to the window's client area. The
# window's layout: the server group at the top (height 88), the keyer group below it (height
# 136), the debug group below that; a control's position is given relative to its group's
# client area, which starts about 2 pixels in from the left and below the group's title. The
# title's height depends on the style and the font (between 15 and 35 pixels), so the point is
# taken 36 pixels below the control's top in the layout: for any such title that lies on a
# control at least 21 pixels high.
ControlPoint() {
  local group_top left top width
  case $1 in
    edtPort) group_top=0 left=62 top=5 width=80 ;;
    btnServer) group_top=0 left=222 top=5 width=112 ;;
    edtDev) group_top=88 left=78 top=7 width=224 ;;
    edtSpeed) group_top=88 left=78 top=39 width=48 ;;
    btnOpenKeyer) group_top=88 left=222 top=41 width=112 ;;
    m) group_top=224 left=0 top=0 width=378 ;;
    *) SessionFail "no control named $1" ;;
  esac
  echo "$((2 + left + width / 2)) $((group_top + top + 36))"
}

# Clicks the control with the left mouse button.
SessionClick() {
  local x y
  read -r x y <<<"$(ControlPoint "$1")"
  xdotool mousemove --window "$SESSION_WINDOW" --sync "$x" "$y" click 1 ||
    SessionFail "xdotool could not click $1"
}

# Clicks into an edit field, selects its whole text and types TEXT over it.
SessionType() {
  SessionClick "$1"
  if ! xdotool key --clearmodifiers ctrl+a || ! xdotool type --delay 20 "$2"; then
    SessionFail "xdotool could not type into $1"
  fi
}

# The inode of the program's socket bound to 0.0.0.0:PORT (or 127.0.0.1:PORT), when it has one.
ProgramListens() {
  local hex inode
  hex=$(printf '%04X' "$SESSION_PORT")
  inode=$(awk -v any="00000000:$hex" -v loopback="0100007F:$hex" \
    '$2 == any || $2 == loopback { print $10 }' /proc/net/udp)
  [ -n "$inode" ] || return 1
  find "/proc/$SESSION_PROGRAM_PID/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q .
}

# Every byte the simulated keyer has received so far, in order, as upper-case hex separated by
# spaces (it prints each command's bytes in brackets at the end of its line with --raw).
SimBytes() {
  sed -n 's/.*\[\([0-9A-F ]*\)\]$/\1/p' "$SESSION_DIR/sim.log" | tr '\n' ' ' |
    sed 's/  */ /g; s/^ //; s/ $//'
}

# True when the bytes received so far are exactly EXPECTED.
SimBytesAre() {
  [ "$(SimBytes)" = "$1" ]
}

# True when the bytes received so far end with EXPECTED.
SimBytesEndWith() {
  [[ "$(SimBytes)" == *"$1" ]]
}

# Sends one datagram, its bytes given as a printf format, to the program's command port.
SendDatagram() {
  # shellcheck disable=SC2059
  printf "$1" >"/dev/udp/127.0.0.1/$SESSION_PORT" || SessionFail "could not send a datagram"
}

# Waits for the program to end by itself and keeps its exit status in SESSION_PROGRAM_STATUS.
SessionAwaitExit() {
  WaitUntil "$1" "the program to exit" ProcessGone "$SESSION_PROGRAM_PID"
  wait "$SESSION_PROGRAM_PID"
  SESSION_PROGRAM_STATUS=$?
  SESSION_PROGRAM_PID=""
}

# Waits until the simulated keyer has received as many bytes as EXPECTED holds, then requires
# exactly those bytes; WHAT names the step in a failure report.
ExpectSimBytes() {
  local expected=$1 what=$2
  local count
  count=$(wc -w <<<"$expected")
  WaitUntil 10 "$what" SimByteCountAtLeast "$count"
  local actual
  actual=$(SimBytes)
  [ "$actual" = "$expected" ] ||
    SessionFail "$what: the keyer received [$actual], expected [$expected]"
}

SimByteCountAtLeast() {
  (($(SimBytes | wc -w) >= $1))
}

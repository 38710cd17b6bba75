#!/usr/bin/env bash
# Tries Tonebridge without hardware: starts the simulated WinKeyer on a pseudo-terminal and
# Tonebridge with settings of its own (in a temporary directory) whose device is the
# simulator. What the keyer would key is printed here. Everything is removed on exit.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail

build=${1:-build}
sim="$build/tools/winkeyer-sim"
app="$build/bin/tonebridge"
for program in "$sim" "$app"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-demo.XXXXXX")
sim_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link="$work/winkeyer"
mkdir "$work/config"
printf '[Main]\ndevice=%s\n' "$link" >"$work/config/tonebridge.cfg"

"$sim" "$link" > >(sed -u 's/^/[keyer] /') &
sim_pid=$!
for _ in $(seq 100); do
  [ -L "$link" ] && break
  sleep 0.05
done
if [ ! -L "$link" ]; then
  echo "demo: the simulated keyer did not start" >&2
  exit 1
fi

cat <<TEXT

Tonebridge is starting with its device set to the simulated keyer ($link).
  1. Click "Open keyer", then "Start server".
  2. In another terminal, send it what a logging program would (bash):
       printf 'cq de test' >/dev/udp/127.0.0.1/6789          # text
       printf '\0332%s' 25 >/dev/udp/127.0.0.1/6789         # speed 25 WPM
       printf '\0334' >/dev/udp/127.0.0.1/6789              # abort
     or: echo -n 'cq de test' | nc -u -w1 127.0.0.1 6789
  Lines marked [keyer] show what the keyer keys; [tonebridge] lines are its trace.
  Close the window (or click "Quit") to end the demo.

TEXT

XDG_CONFIG_HOME="$work/config" "$app" > >(sed -u 's/^/[tonebridge] /') &
app_pid=$!
wait "$app_pid" || true
app_pid=""

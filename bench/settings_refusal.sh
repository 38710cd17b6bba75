#!/usr/bin/env bash
# How fast, and in how much memory, the headless program refuses a settings path that is no
# regular file or is too large: /dev/zero, a FIFO without a writer, a directory and a 2 MiB
# file. Prints for each the exit status, the wall-clock time to the end and the largest
# resident size, with the machine's load beside them. Asserts nothing.
# Usage: bench/settings_refusal.sh BUILD_DIR
set -u

build=${1:-build}
program="$build/bin/tonebridge-headless"
[ -x "$program" ] || {
  echo "no headless program at $program" >&2
  exit 1
}
[ -x /usr/bin/time ] || {
  echo "GNU time (/usr/bin/time) is needed" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo.cfg"
mkdir "$work/directory.cfg"
head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' ';' >"$work/large.cfg"

echo "Settings paths refused by tonebridge-headless (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-14s %7s %10s %14s\n' path status "time (s)" "max RSS (KiB)"
for path in /dev/zero "$work/fifo.cfg" "$work/directory.cfg" "$work/large.cfg"; do
  # A path that is not refused would block or grow: 10 s (then SIGKILL) and 256 MiB end it.
  /usr/bin/time -o "$work/time" -f '%x %e %M' \
    timeout -k 1 10 prlimit --as=$((256 * 1024 * 1024)) \
    "$program" --config "$path" --port 0 >/dev/null 2>&1
  read -r status seconds rss < <(tail -n 1 "$work/time")
  printf '%-14s %7s %10s %14s\n' "$(basename "$path")" "$status" "$seconds" "$rss"
done
echo "(load after: $(cut -d' ' -f1-3 /proc/loadavg))"

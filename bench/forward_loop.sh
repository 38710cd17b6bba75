#!/usr/bin/env bash
# Two headless programs forwarding to each other (A's --forward is B's command port and B's is
# A's), started with one message to A: the datagram would go back and forth for ever without
# the forward's rate bound. Prints each program's CPU time (utime + stime from /proc/PID/stat)
# and its log lines over MEASURE_SECONDS (10 by default) from the start, and the machine's load.
# Asserts nothing.
# Usage: bench/forward_loop.sh BUILD_DIR
set -u

build=${1:-build}
seconds=${MEASURE_SECONDS:-10}
program="$build/bin/tonebridge-headless"
[ -x "$program" ] || {
  echo "no program at $program" >&2
  exit 1
}
dir=$(mktemp -d /tmp/tonebridge-forward-loop.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT

FreePort() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))
    grep -q ":$(printf '%04X' "$port") " /proc/net/udp || {
      echo "$port"
      return 0
    }
  done
  return 1
}
port_a=$(FreePort) && port_b=$(FreePort) || exit 1
[ "$port_a" != "$port_b" ] || port_b=$((port_a + 1))

# The CPU time of PID in clock ticks: utime + stime (fields 14 and 15 of /proc/PID/stat).
Ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

"$program" --config "$dir/none.cfg" --port "$port_a" --forward "127.0.0.1:$port_b" \
  >"$dir/a.out" 2>&1 &
pids+=($!)
"$program" --config "$dir/none.cfg" --port "$port_b" --forward "127.0.0.1:$port_a" \
  >"$dir/b.out" 2>&1 &
pids+=($!)
for out in a b; do
  for _ in $(seq 200); do
    grep -q '^Forwarding to' "$dir/$out.out" && break
    sleep 0.05
  done
done
before_a=$(Ticks "${pids[0]}")
before_b=$(Ticks "${pids[1]}")
lines_a=$(wc -l <"$dir/a.out")
lines_b=$(wc -l <"$dir/b.out")
printf 'cq de test' >"/dev/udp/127.0.0.1/$port_a"
sleep "$seconds"
after_a=$(Ticks "${pids[0]}")
after_b=$(Ticks "${pids[1]}")
hz=$(getconf CLK_TCK)

echo "Two headless programs forwarding to each other, one message sent, over $seconds s"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for side in a b; do
  if [ "$side" = a ]; then
    ticks=$((after_a - before_a)) lines=$(($(wc -l <"$dir/a.out") - lines_a))
  else
    ticks=$((after_b - before_b)) lines=$(($(wc -l <"$dir/b.out") - lines_b))
  fi
  awk -v side="$side" -v t="$ticks" -v hz="$hz" -v s="$seconds" -v l="$lines" 'BEGIN {
    printf "%s: CPU %.2f s (%.2f %% of a core), %d log lines (%.1f a second)\n",
      side, t / hz, 100 * t / hz / s, l, l / s }'
done
echo "dropped-datagram lines: $(grep -h -c '^Not forwarded' "$dir/a.out" "$dir/b.out" | paste -sd+ | bc)"

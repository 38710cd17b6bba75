# shellcheck shell=bash
# Measuring an idle program from outside, by reading /proc (which does not wake it): resident
# memory, and the wakeups (context switches) and CPU time of all its threads over a spell.
# Sourced by the benchmarks; they set SESSION_PROGRAM_PID (station/e2e/session.sh) and idle_seconds.

# Microseconds since the epoch.
Now() {
  echo "${EPOCHREALTIME/./}"
}

# NUMBER scaled down by DIVISOR, with DECIMALS decimals.
Scaled() {
  awk -v n="$1" -v d="$2" -v p="$3" 'BEGIN { printf "%.*f", p, n / d }'
}

# kB as MB with one decimal.
Mb() {
  echo "$(Scaled "$1" 1024 1) MB"
}

# Resident memory of the program in kB.
Resident() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$SESSION_PROGRAM_PID/status"
}

# One line per thread of the program: "tid name switches cpu_ns", the switches voluntary plus
# involuntary, the CPU time from schedstat.
ThreadFigures() {
  local task name switches ns
  for task in /proc/"$SESSION_PROGRAM_PID"/task/*; do
    # A thread that ends while it is read is left out of this sample, not counted as zero.
    { name=$(tr ' ' '_' <"$task/comm"); } 2>/dev/null || continue
    switches=$(awk '/ctxt_switches/ { n += $2 } END { if (NR) print n }' "$task/status" 2>/dev/null)
    ns=$(awk '{ print $1 }' "$task/schedstat" 2>/dev/null)
    [ -n "$switches" ] && [ -n "$ns" ] || continue
    echo "${task##*/} $name $switches $ns"
  done
}

# Total CPU time in ms of the threads in FIGURES_AFTER since FIGURES_BEFORE.
CpuMsBetween() {
  awk 'NR == FNR { ns[$1] = $4; next } { t += $4 - (($1 in ns) ? ns[$1] : 0) }
    END { printf "%.0f", t / 1e6 }' <(echo "$1") <(echo "$2")
}

# MeasureIdle LABEL SINCE: idles for idle_seconds, sampling every thread four times a second
# (reading /proc does not wake the program), and prints the wakeups and CPU time per thread and
# in total, and when the wakeups came, in seconds after SINCE (the last click). Threads that end
# meanwhile count up to their last sample. Leaves the total in IDLE_WAKEUPS.
MeasureIdle() {
  local label=$1 since=$2
  local -A base=() last=() cpu0=() cpu1=() tname=() alive=()
  local tid name sw ns start end total=0 previous=0 cpu=0 moments=() note
  sleep 2 # the click's own events settle
  while read -r tid name sw ns; do
    base[$tid]=$sw last[$tid]=$sw cpu0[$tid]=$ns cpu1[$tid]=$ns tname[$tid]=$name
  done < <(ThreadFigures)
  start=$(Now)
  end=$((start + idle_seconds * 1000000))
  while (($(Now) < end)); do
    sleep 0.25
    alive=()
    while read -r tid name sw ns; do
      [[ -v base[$tid] ]] || { base[$tid]=0 cpu0[$tid]=0 tname[$tid]=$name; }
      last[$tid]=$sw cpu1[$tid]=$ns alive[$tid]=1
    done < <(ThreadFigures)
    total=0
    for tid in "${!base[@]}"; do total=$((total + last[$tid] - base[$tid])); done
    if ((total != previous)); then
      moments+=("$(Scaled $(($(Now) - since)) 1000000 1) s ($((total - previous)))")
      previous=$total
    fi
  done
  echo "$label, ${idle_seconds} s:"
  for tid in $(printf '%s\n' "${!base[@]}" | sort -n); do
    cpu=$((cpu + cpu1[$tid] - cpu0[$tid]))
    note=""
    [[ -v alive[$tid] ]] || note="  (ended during the spell)"
    printf '  thread %-16s %6d wakeups %9s ms CPU%s\n' "${tname[$tid]}" \
      $((last[$tid] - base[$tid])) "$(Scaled $((cpu1[$tid] - cpu0[$tid])) 1000000 2)" "$note"
  done
  printf '  all threads      %6d wakeups %9s ms CPU\n' "$total" "$(Scaled "$cpu" 1000000 2)"
  if ((${#moments[@]} <= 12)); then
    echo "  wakeups came at (seconds after the last action, count): ${moments[*]:-none}"
  fi
  IDLE_WAKEUPS=$total
}


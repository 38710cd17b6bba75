#!/usr/bin/env bash
# Before and after: builds two revisions in temporary git worktrees (RelWithDebInfo, with ccache,
# only the benchmarks and the programs they run), then runs their latency, open, idle and memory
# benchmarks in turns, A, B, A, B ..., N times each, so that both see the same machine, and
# prints the median of every figure side by side, with the machine's load.
# Usage: scripts/bench-compare.sh REV_A REV_B [N]   (N = 5 by default)
# Shorter spells than the benchmarks' own (both revisions get the same): MESSAGES=300 messages
# per latency benchmark (each revision's benchmark source is set to it in its worktree),
# IDLE_SECONDS=5, LINES=2000 log lines. KEEP=1 keeps the worktrees and every run's output.
set -u

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "Usage: $0 REV_A REV_B [N]" >&2
  exit 2
fi
runs=${3:-5}
messages=${MESSAGES:-300}
export IDLE_SECONDS=${IDLE_SECONDS:-5}
export LINES=${LINES:-2000}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}

commit_a=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || {
  echo "$0: no revision $1" >&2
  exit 2
}
commit_b=$(git -C "$root" rev-parse --verify --quiet "$2^{commit}") || {
  echo "$0: no revision $2" >&2
  exit 2
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-compare.XXXXXX") || exit 1

Cleanup() {
  local side
  for side in a b; do
    [ -d "$work/$side" ] || continue
    if [ -z "${KEEP:-}" ]; then git -C "$root" worktree remove --force "$work/$side" >/dev/null 2>&1; fi
  done
  if [ -n "${KEEP:-}" ]; then
    echo "worktrees and outputs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap Cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Load() {
  cut -d' ' -f1-3 /proc/loadavg
}

# The benchmarks and the programs they start; a revision builds those it has.
wanted=(headless_latency_bench relay_latency_bench winkeyer_open_bench tonebridge
  tonebridge-headless winkeyer-sim)

# Build SIDE COMMIT: a worktree of COMMIT in $work/SIDE, built in its folder build/.
Build() {
  local side=$1 commit=$2 dir=$work/$1
  git -C "$root" worktree add --detach "$dir" "$commit" >/dev/null 2>&1 || {
    echo "$0: cannot make a worktree of $commit" >&2
    return 1
  }
  # Every run sends as many messages: the benchmark's own constant, set in this worktree only.
  sed -i "s/^constexpr int kMessages = [0-9]*;/constexpr int kMessages = $messages;/" \
    "$dir"/bench/headless_latency_bench.cpp "$dir"/bench/relay_latency_bench.cpp 2>/dev/null
  # The cache is shared between worktrees: paths are taken relative to the worktree.
  export CCACHE_BASEDIR=$dir CCACHE_NOHASHDIR=true
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$work/$side.configure.log" 2>&1 || {
    echo "$0: $commit does not configure (see $work/$side.configure.log)" >&2
    return 1
  }
  local have targets=()
  have=$(ninja -C "$dir/build" -t targets all 2>/dev/null | cut -d: -f1)
  for t in "${wanted[@]}"; do
    grep -qx -- "$t" <<<"$have" && targets+=("$t")
  done
  cmake --build "$dir/build" -j "$jobs" --target "${targets[@]}" >"$work/$side.build.log" 2>&1 || {
    echo "$0: $commit does not build (see $work/$side.build.log)" >&2
    return 1
  }
}

start=$SECONDS
echo "A = $1 ($(git -C "$root" log -1 --format='%h %s' "$commit_a" | cut -c1-70))"
echo "B = $2 ($(git -C "$root" log -1 --format='%h %s' "$commit_b" | cut -c1-70))"
echo "building both (load $(Load))"
Build a "$commit_a" || exit 1
Build b "$commit_b" || exit 1
echo "built in $((SECONDS - start)) s; $runs runs each, in turns (load $(Load))"

# Figures SIDE BENCH OUTPUT: "figure<TAB>value" lines from one benchmark's output.
Figures() {
  local bench=$1 output=$2
  awk -v bench="$bench" '
    function put(name, value) { printf "%s: %s\t%s\n", bench, name, value }
    # The latency benchmarks: medians of the relay and of the program, and their ratio.
    /^bare relay / { put("bare relay median (us)", $3); program = 1; next }
    program == 1 && /^[a-z]/ && $1 != "ratio" && $1 != "load" { put($1 " median (us)", $2); next }
    /^ratio / && program { put("ratio of the medians", $2); program = 0; next }
    # The open benchmark.
    /^  median [0-9.]+ ms/ { put("open median (ms)", $2); next }
    # The scripts end with a table: 48 columns of name, then the measured value and its unit.
    /^figure +measured/ { table = 1; next }
    table && length($0) > 48 {
      name = substr($0, 1, 48); sub(/ +$/, "", name); sub(/^ +/, "", name)
      split(substr($0, 49), rest, " ")
      if (rest[1] ~ /^-?[0-9.]+$/) put(name (rest[2] ~ /^(MB|ms)$/ ? " (" rest[2] ")" : ""), rest[1])
    }
  ' "$output"
}

# One turn of one side: every benchmark it has, each output kept and its figures collected.
Turn() {
  local side=$1 turn=$2 dir=$work/$1 bench out
  echo "$side	load	$(Load | cut -d' ' -f1)" >>"$work/figures"
  for bench in headless_latency_bench relay_latency_bench winkeyer_open_bench; do
    [ -x "$dir/build/bench/$bench" ] || continue
    out=$work/$side.$turn.$bench.txt
    "$dir/build/bench/$bench" >"$out" 2>&1 || echo "  ($side: $bench failed, see $out)" >&2
    Figures "$bench" "$out" | sed "s/^/$side	/" >>"$work/figures"
  done
  for bench in headless_idle idle; do
    [ -f "$dir/bench/$bench.sh" ] || continue
    out=$work/$side.$turn.$bench.txt
    (cd "$dir" && bash "bench/$bench.sh" "$dir/build") >"$out" 2>&1 ||
      echo "  ($side: $bench.sh failed, see $out)" >&2
    Figures "$bench.sh" "$out" | sed "s/^/$side	/" >>"$work/figures"
  done
}

: >"$work/figures"
for ((turn = 1; turn <= runs; turn++)); do
  for side in a b; do
    Turn "$side" "$turn"
    echo "  turn $turn $side done at $((SECONDS - start)) s (load $(Load))"
  done
done

echo
echo "medians of $runs runs each (MESSAGES=$messages, IDLE_SECONDS=$IDLE_SECONDS, LINES=$LINES)"
awk -F'\t' '
  { key = $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    values[$1, key] = values[$1, key] " " $3 }
  function median(list,    v, k, i, j, t) {
    k = split(list, v, " ")
    if (k == 0) return ""
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  END {
    printf "%-72s %10s %10s %7s\n", "figure", "A", "B", "B/A"
    for (i = 1; i <= n; i++) {
      a = median(values["a", order[i]]); b = median(values["b", order[i]])
      ratio = (a != "" && b != "" && a + 0 != 0) ? sprintf("%.2f", b / a) : "-"
      printf "%-72s %10s %10s %7s\n", order[i], a == "" ? "-" : a, b == "" ? "-" : b, ratio
    }
  }' "$work/figures"
echo "load at the end: $(Load); $((SECONDS - start)) s in all"

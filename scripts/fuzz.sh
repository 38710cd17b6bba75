#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into BUILD (its own folder) and runs them.
#
#   scripts/fuzz.sh replay BUILD [cmake args]  each target over its committed corpus with a
#                                              fixed seed and run count (FUZZ_RUNS, default
#                                              30000): the same executions every time
#   scripts/fuzz.sh run BUILD [cmake args]     each target for FUZZ_SECONDS (default 60), its
#                                              corpus growing in BUILD/corpus/NAME
#
# FUZZ_TARGETS="interpreter ini_store" limits the run to those targets. Inputs that crash or
# break an invariant land in BUILD/artifacts/. New inputs never go into fuzz/corpus/; to keep
# one, copy it there by hand (libFuzzer's -merge=1 picks the ones that add coverage).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:?usage: fuzz.sh replay|run BUILD [cmake args]}
build=${2:?usage: fuzz.sh replay|run BUILD [cmake args]}
shift 2

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DTONEBRIDGE_APP=OFF -DTONEBRIDGE_FUZZ=ON "$@" \
  >/dev/null
cmake --build "$build" --target fuzz_targets -j "${JOBS:-$(nproc)}"

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=${FUZZ_TARGETS:-$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)}
mkdir -p "$build/artifacts"
passed=0
failed=0
for name in $targets; do
  binary="$build/fuzz/${name}_fuzz"
  options=(-seed=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/${name}-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  corpora=()
  [ -d "fuzz/corpus/$name" ] && corpora+=("fuzz/corpus/$name")
  log="$build/artifacts/$name.log"
  if [ "$mode" = replay ]; then
    # New inputs go to a scratch folder, so the committed corpus is only read.
    scratch="$build/replay/$name"
    rm -rf "$scratch" && mkdir -p "$scratch"
    # Without comparison tracing: the compared values include heap addresses, which differ from
    # run to run and would steer the mutations differently each time.
    options+=(-runs="${FUZZ_RUNS:-30000}" -use_cmp=0)
    corpora=("$scratch" "${corpora[@]}")
  else
    work="$build/corpus/$name"
    mkdir -p "$work"
    options=("${options[@]/-seed=1/-seed=0}" -max_total_time="${FUZZ_SECONDS:-60}")
    corpora=("$work" "${corpora[@]}")
  fi
  status=0
  start=$(date +%s%N)
  "$binary" "${options[@]}" "${corpora[@]}" >"$log" 2>&1 || status=$?
  ms=$((($(date +%s%N) - start) / 1000000 + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $name: ${runs:-?} runs in $((ms / 1000)).$((ms % 1000 / 100)) s," \
      "$((${runs:-0} * 1000 / ms)) runs/s, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FAILED (exit $status); the report:"
    grep -v '^#[0-9]' "$log" | tail -40
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

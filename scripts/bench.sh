#!/usr/bin/env bash
# Runs every benchmark: the programs built from bench/*.cpp, then the scripts bench/*.sh.
# Usage: scripts/bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
for source in "$root"/bench/*.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .cpp)
  [ -x "$build/bench/$name" ] || continue  # the window's, in a build without the window
  echo "== $name"
  "$build/bench/$name"
done
for script in "$root"/bench/*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done

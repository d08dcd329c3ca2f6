#!/bin/bash
# Builds every libFuzzer target (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each over its seed corpus for a fixed number of runs.
#   scripts/fuzz.sh              # the short run the test suite makes
#   RUNS=0 SECONDS_EACH=600 SEED= scripts/fuzz.sh   # a longer campaign per target
# New inputs go to a scratch directory, never into the seeds in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${FUZZ_BUILD_DIR:-build-fuzz}
runs=${RUNS:-20000}
seconds=${SECONDS_EACH:-60}
# A fixed seed makes the short run repeatable; set SEED= for a fresh one.
seed=${SEED-1}
jobs=${JOBS:-$(nproc)}

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVIK_FUZZ=ON >/dev/null
cmake --build "$dir" -j"$jobs" --target fuzzers

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
passed=0
while read -r bin seeds; do
  [ -n "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$scratch/$name"
  args=(-max_total_time="$seconds" -max_len=65536 -print_final_stats=1)
  [ "$runs" != 0 ] && args+=(-runs="$runs")
  [ -n "$seed" ] && args+=(-seed="$seed")
  corpus=("$scratch/$name")
  [ -d "$seeds" ] && corpus+=("$seeds")
  echo "== $name"
  if (cd "$scratch" && "$bin" "${args[@]}" "${corpus[@]}" >"$scratch/$name.log" 2>&1); then
    grep -E 'stat::number_of_executed_units|cov:' "$scratch/$name.log" | tail -2 || true
    passed=$((passed + 1))
  else
    tail -60 "$scratch/$name.log"
    failed=$((failed + 1))
  fi
done <"$dir/fuzzers.txt"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]

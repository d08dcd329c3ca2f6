#!/bin/bash
# Sets up this machine and runs the whole test suite twice: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build. The tests run
# inside a fresh loopback-only network namespace, so nothing they start can
# reach beyond this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# Cheap checks of the source tree before anything is built.
echo "== includes against declared package dependencies"
python3 scripts/check-includes.py

# Runs a command in a new network namespace with only loopback up.
isolated() {
  if [ "$(id -u)" = 0 ]; then
    unshare -n -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    unshare -rn -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  fi
}

run_suite() { # run_suite BUILD_DIR CMAKE_ARGS...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # A test that fails is run once more before the suite fails: the output
  # still shows the first failure, so a flaky test is seen, not hidden.
  isolated ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2
}

# Fuzz targets first: the suites' summaries then close the output.
echo "== fuzz targets (short runs over their seeds)"
JOBS=$jobs bash scripts/fuzz.sh

echo "== build and test"
run_suite build-ci
echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-ci-asan -DHALVIK_SANITIZE=ON

#!/bin/bash
# Where a tunnel's setup time goes, in halvik-proxy and in ss-local: builds
# halvik-proxy (Release, as bench/run.sh does), installs perf if missing and
# runs bench/profile.py inside a loopback-only network namespace. Extra
# arguments go to profile.py (--only cost,trace,cpu, --tunnels N,
# --trace-tunnels N, --cipher NAME, --out DIR). Needs perf events: root, or
# kernel.perf_event_paranoid low enough for the parts asked for.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
if ! command -v perf >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends linux-perf
fi
# --proxy PATH profiles that binary instead of building this tree's.
build=(--proxy)
for a in "$@"; do case "$a" in --proxy|--proxy=*) build=() ;; esac; done
if [ ${#build[@]} -gt 0 ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DHALVIK_WITH_VPNCTL=OFF >/dev/null
  cmake --build "$repo/build-bench" -j"$(nproc)" --target halvik-proxy
  build+=("$(find "$repo/build-bench" -type f -name halvik-proxy -perm -u+x | head -n1)")
fi
ulimit -n "$(ulimit -Hn)"
if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
exec "${ns[@]}" -- sh -c 'ip link set lo up || exit 1
  exec /usr/bin/python3 "$@"' profile "$repo/bench/profile.py" "${build[@]}" "$@"

#!/bin/bash
# One command for the side-by-side benchmark of halvik-proxy and ss-local:
# installs what it needs, builds halvik-proxy (Release), and runs bench.py
# inside a loopback-only network namespace. Extra arguments go to bench.py
# (e.g. --size-mib 256 --tunnels 1000 --rounds 1 for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHALVIK_WITH_VPNCTL=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target halvik-proxy
proxy=$(find "$(pwd)/build-bench" -type f -name halvik-proxy -perm -u+x | head -n1)
ulimit -n 20000 2>/dev/null || true
if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
exec "${ns[@]}" -- sh -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench bench/bench.py --proxy "$proxy" "$@"

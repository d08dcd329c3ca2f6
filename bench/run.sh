#!/bin/bash
# One command for the side-by-side benchmark of halvik-proxy and ss-local:
# installs what it needs, builds halvik-proxy (Release), and runs bench.py
# inside a loopback-only network namespace. Extra arguments go to bench.py
# (e.g. --size-mib 256 --tunnels 1000 --rounds 1 for a quick look, --only
# bidir or --only fdlimit for one part; --only mixed,soak,ceiling for the
# runtime under load, the ceiling with --fd-limit well past 80000); file
# names are taken from the directory it is started in.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
# --proxy PATH measures that binary (another build, an older commit's)
# instead of building this tree's.
build=(--proxy)
for a in "$@"; do case "$a" in --proxy|--proxy=*) build=() ;; esac; done
if [ ${#build[@]} -gt 0 ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DHALVIK_WITH_VPNCTL=OFF >/dev/null
  cmake --build "$repo/build-bench" -j"$(nproc)" --target halvik-proxy
  build+=("$(find "$repo/build-bench" -type f -name halvik-proxy -perm -u+x | head -n1)")
fi
# Every tunnel costs descriptors in the clients and the peers: take all the
# hard limit allows (bench.py raises it further for the peers when it may).
ulimit -n "$(ulimit -Hn)"
if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
# The namespace is ours alone: a wide ephemeral port range keeps the tens of
# thousands of short connections of a full run (and their TIME_WAIT) from
# running out of ports towards ss-server and nginx.
exec "${ns[@]}" -- sh -c 'ip link set lo up || exit 1
  { echo "1024 65535" > /proc/sys/net/ipv4/ip_local_port_range; } 2>/dev/null
  exec /usr/bin/python3 "$@"' bench "$repo/bench/bench.py" "${build[@]}" "$@"

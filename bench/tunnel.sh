#!/bin/bash
# The Linux tunnel beside halvik-proxy (CONNECT) and shadowsocks-libev's
# ss-redir (transparent proxying through an nftables redirect), all three on
# the same ss-server in the same run. Two network namespaces joined by a
# veth pair (198.18.0.0/15 only); the server side runs ss-server and a byte
# source/sink (bench/tunnel_flow.py). Needs root.
#   bench/tunnel.sh [--size-mib N] [--rounds N] [--cipher NAME]
#                   [--build DIR]   (a build with halvik-vpnctl and halvik-proxy)
#                   [--idle N]      (idle connections for the memory figure, 1000)
# Figures: MB/s each way (median of the rounds) and the client's CPU seconds
# per GiB moved (user + system from /proc/PID/stat; the tunnel: the
# extension process).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
size_mib=512
rounds=3
cipher=chacha20-ietf-poly1305
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --size-mib) size_mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cipher) cipher=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
bash "$repo/scripts/install-deps.sh"
if [ -z "$build" ]; then
  build=$repo/build-bench-tunnel
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target halvik-proxy halvik-vpnctl
fi
vpnctl=$(find "$build" -type f -name halvik-vpnctl -perm -u+x | head -n1)
proxy=$(find "$build" -type f -name halvik-proxy -perm -u+x | head -n1)
flow=$repo/bench/tunnel_flow.py
size=$((size_mib * 1048576))
idle=1000
ulimit -n 8192

tag=$$
client=hvkbc$tag
server=hvkbs$tag
work=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
state=$work/state
pids=()
cleanup() {
  set +e
  for f in "$state"/tunnel-*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
in_client() { ip netns exec "$client" "$@"; }

ip netns add "$client"
ip netns add "$server"
ip link add hvb${tag}a type veth peer name hvb${tag}b
ip link set hvb${tag}a netns "$client"
ip link set hvb${tag}b netns "$server"
in_client ip link set lo up
in_client ip addr add 198.18.0.1/30 dev hvb${tag}a
in_client ip link set hvb${tag}a up
ip netns exec "$server" sh -c "ip link set lo up && ip addr add 198.18.0.2/30 dev hvb${tag}b &&
  ip addr add 198.18.1.1/32 dev lo && ip link set hvb${tag}b up"

bg() { setsid "$@" >"$work/bg-${#pids[@]}.log" 2>&1 </dev/null & pids+=($!); }
bg ip netns exec "$server" ss-server -s 198.18.0.2 -p 8388 -k bench-secret -m "$cipher" -u -t 120
bg ip netns exec "$server" python3 "$flow" serve 198.18.1.1 9000
sleep 1
key="ss://$(printf '%s' "$cipher:bench-secret" | base64 -w0)@198.18.0.2:8388/#bench"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
results=()
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
# idle_cost PID ROUTE...: KiB of the client's RSS per idle connection (N
# connections opened, each answered once, then held).
idle_cost() {
  local pid=$1; shift
  local r0 r1 fifo=$work/hold.fifo
  rm -f "$fifo"; mkfifo "$fifo"
  r0=$(rss "$pid")
  in_client python3 "$flow" hold 198.18.1.1 9000 "$idle" "$@" <"$fifo" >"$work/hold.out" &
  local holder=$!
  exec 9>"$fifo"
  for _ in $(seq 1 600); do grep -q ready "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  r1=$(rss "$pid")
  exec 9>&-
  wait "$holder" || true
  awk -v a="$r0" -v b="$r1" -v n="$idle" 'BEGIN{printf "%.2f", (b-a)/n}'
}

# measure NAME PID ROUTE...: rounds of get and put; appends a result line.
measure() {
  local name=$1 pid=$2; shift 2
  local down=() up=() c0 c1 t
  c0=$(cpu "$pid")
  for _ in $(seq 1 "$rounds"); do
    t=$(in_client python3 "$flow" get 198.18.1.1 9000 "$size" "$@")
    down+=("$(awk -v s="$size" -v t="$t" 'BEGIN{printf "%.1f", s/t/1e6}')")
    t=$(in_client python3 "$flow" put 198.18.1.1 9000 "$size" "$@")
    up+=("$(awk -v s="$size" -v t="$t" 'BEGIN{printf "%.1f", s/t/1e6}')")
  done
  c1=$(cpu "$pid")
  local median_down median_up per_gib
  median_down=$(printf '%s\n' "${down[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
  median_up=$(printf '%s\n' "${up[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
  per_gib=$(awk -v c=$((c1 - c0)) -v hz="$ticks" -v s="$size" -v r="$rounds" \
    'BEGIN{printf "%.2f", (c/hz) / (2*r*s/1073741824)}')
  local per_idle
  per_idle=$(idle_cost "$pid" "$@")
  results+=("$(printf '%-24s %10s %10s %12s %14s' "$name" "$median_down" "$median_up" "$per_gib" "$per_idle")")
  echo "$name: down ${down[*]} MB/s, up ${up[*]} MB/s, cpu ${per_gib} s/GiB" >&2
}

# halvik-proxy, CONNECT.
# (ip netns exec and setsid exec what they start: $! is the program itself.)
setsid ip netns exec "$client" "$proxy" -access-key "$key" -listen 127.0.0.1:8080 >"$work/proxy.out" 2>"$work/proxy.log" </dev/null &
proxy_pid=$!
pids+=("$proxy_pid")
for _ in $(seq 1 100); do grep -q . "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
measure "halvik-proxy CONNECT" "$proxy_pid" --connect 127.0.0.1:8080
kill "$proxy_pid" 2>/dev/null || true

# ss-redir behind an nftables redirect: the client connects to the origin as
# if there were no proxy.
bg ip netns exec "$client" ss-redir -s 198.18.0.2 -p 8388 -k bench-secret -m "$cipher" -b 127.0.0.1 -l 1081 -t 120
redir_pid=${pids[-1]}
sleep 0.5
in_client ip route add 198.18.1.1/32 via 198.18.0.2
in_client nft -f - <<NFT
table ip hvkbench {
  chain output {
    type nat hook output priority -100;
    ip daddr 198.18.1.1 tcp dport 9000 redirect to :1081
  }
}
NFT
measure "ss-redir (nft redirect)" "$redir_pid"
in_client nft delete table ip hvkbench
in_client ip route del 198.18.1.1/32 via 198.18.0.2
kill "$redir_pid" 2>/dev/null || true

# The tunnel.
HALVIK_VPNCTL_STATE_DIR=$state in_client "$vpnctl" activate >/dev/null
answer=$(HALVIK_VPNCTL_STATE_DIR=$state in_client "$vpnctl" start --access-key "$key")
[ "$answer" = '{"ok":true,"status":"connected"}' ] || { echo "tunnel did not start: $answer" >&2; exit 1; }
ext_pid=$(cat "$state"/tunnel-*.pid)
measure "halvik tunnel (TUN)" "$ext_pid"
idle_before=$(rss "$ext_pid")
HALVIK_VPNCTL_STATE_DIR=$state in_client "$vpnctl" stop >/dev/null

echo
printf '%-24s %10s %10s %12s %14s\n' "client" "down MB/s" "up MB/s" "CPU s/GiB" "KiB/idle conn"
printf '%s\n' "${results[@]}"
echo "(${size_mib} MiB each way, median of $rounds, $cipher, $(nproc) cores; RSS growth with $idle idle connections;"
echo " extension RSS after the runs: ${idle_before} KiB)"

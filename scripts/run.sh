#!/bin/bash
# Sets up this machine and runs halvik-proxy on a working default: a local
# Shadowsocks server (shadowsocks-libev's ss-server) on loopback with a fresh
# random password, and halvik-proxy in front of it with the matching ss://
# access key. Point any HTTP client at the address in the ready line, e.g.
#   curl -x http://127.0.0.1:PORT https://example.org/
# Ctrl-C stops both.
#
# Settings (environment): SS_CIPHER (default chacha20-ietf-poly1305),
# SS_PORT (default 8388), LISTEN (default 127.0.0.1:8080),
# ACCESS_KEY (use your own key or pipeline instead of the local server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DHALVIK_WITH_VPNCTL=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target halvik-proxy
proxy=$(find build-run -type f -name halvik-proxy -perm -u+x | head -n1)
[ -n "$proxy" ] || { echo "halvik-proxy was not built" >&2; exit 1; }

cipher=${SS_CIPHER:-chacha20-ietf-poly1305}
ss_port=${SS_PORT:-8388}
listen=${LISTEN:-127.0.0.1:8080}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

key=${ACCESS_KEY:-}
if [ -z "$key" ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  ss-server -s 127.0.0.1 -p "$ss_port" -k "$password" -m "$cipher" -u >/tmp/halvik-ss-server.log 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do ss -Hlnt "( sport = :$ss_port )" | grep -q . && break; sleep 0.05; done
  userinfo=$(printf '%s:%s' "$cipher" "$password" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  key="ss://$userinfo@127.0.0.1:$ss_port#local"
  echo "local Shadowsocks server on 127.0.0.1:$ss_port ($cipher), log /tmp/halvik-ss-server.log" >&2
fi
echo "halvik-proxy listening as announced below; try: curl -x http://$listen https://example.org/" >&2
"$proxy" --access-key "$key" --listen "$listen" &
pids+=($!)
wait "${pids[-1]}"

#!/bin/bash
# Installs every Debian package the build, the tests and the default run need.
# Idempotent; skips apt when everything is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake pkg-config ca-certificates git
  libgtest-dev libgmock-dev
  libssl-dev zlib1g-dev nlohmann-json3-dev libboost1.74-dev libboost-context1.74-dev
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  clang-16 libclang-rt-16-dev
  iproute2 procps openssl curl tcpdump
  shadowsocks-libev nginx chromium stunnel4
  dante-server microsocks tinyproxy squid nghttp2-proxy nghttp2-client caddy
  dnsmasq-base dnsdist unbound dnsutils websockify
  nftables
  python3 python3-websockets python3-h2 python3-dnspython
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/bin/bash
# Installs every Debian package the build, the tests and the default run need.
# Idempotent; skips apt when everything is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake pkg-config ca-certificates git
  libgtest-dev libgmock-dev
  libssl-dev zlib1g-dev nlohmann-json3-dev libboost1.74-dev
  iproute2 procps openssl curl
  shadowsocks-libev nginx chromium stunnel4
  python3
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

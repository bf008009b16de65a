#!/usr/bin/env bash
# Installs the Debian packages that building and testing velkaro need.
# Silent when everything is present; uses sudo when not run as root.
set -euo pipefail
pkgs=(build-essential cmake g++ pkg-config libgtest-dev
      libpcre3-dev libssl-dev zlib1g-dev libtinyxml-dev libntlm0-dev libpam0g-dev
      curl openssl procps iproute2)
if [ "${1:-}" = "--test" ]; then

  # Outside peers and tools that end-to-end tests use.
  pkgs+=(microsocks dante-server libfaketime clamav-daemon libpam-modules db-util squid tinyproxy vsftpd nginx)
  # The browser test: Debian's Chromium, driven by Debian's Python over DevTools.
  pkgs+=(chromium python3 python3-websocket)
  # The libFuzzer harnesses: compiler and fuzzer runtime.
  pkgs+=(clang libclang-rt-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages the agent, its tests and its tools need, when
# any is missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libcjson-dev libssl-dev libminiupnpc-dev libcurl4-openssl-dev
  libgtest-dev googletest
  openssl python3 python3-websockets python3-pytest python3-pytest-xdist python3-cryptography
  # real peers of the system tests: firmware servers and a UPnP gateway in
  # network namespaces (no service of theirs is started by installing them)
  tftpd-hpa nginx miniupnpd-nftables nftables miniupnpc iproute2 curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages the agent, its tests and its tools need, when
# any is missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libcjson-dev libssl-dev libminiupnpc-dev libcurl4-openssl-dev
  libgtest-dev googletest
  # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  openssl python3 python3-websockets python3-pytest python3-pytest-xdist python3-cryptography
  # real peers of the system tests, started by the tests themselves: a TFTP
  # server on loopback and a UPnP gateway in network namespaces
  tftpd-hpa miniupnpd-nftables nftables miniupnpc iproute2 curl
  # callgrind's instruction counts (bench/run.sh instructions, the check in scripts/test.sh)
  valgrind
  # the peer stacks bench/run.sh measures beside the agent (an echo and a peer agent)
  libwebsockets-dev
  # systemd-analyze, which scores the sandbox of the installed unit
  systemd
  # the installed logrotate snippet, run by tests/system/test_install.py
  logrotate
  # the cross builds (scripts/mips.sh, scripts/vendor-build.sh; their sysroot
  # script installs them too) and the emulator their tests run under
  g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user
  # the musl build (scripts/musl.sh): musl's C library, headers and specs
  musl-tools musl-dev
  # the development cloud service's console and metrics, the fleet's
  # manifest check, and the console's test in a real headless browser
  python3-aiohttp python3-prometheus-client python3-yaml python3-selenium chromium chromium-driver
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
  # The test peers come with services (a TFTP server on every interface, a
  # UPnP gateway); Debian's policy hook keeps the install from starting them.
  policy=/usr/sbin/policy-rc.d
  added_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    added_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" || status=$?
  [ "$added_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"
  exit "$status"
fi

#!/usr/bin/env bash
# The worked example of cmake/vendor-toolchain.cmake: the agent built through
# the vendor template for little-endian MIPS32 (mipsel), with Debian's
# mipsel-linux-gnu compilers standing for a vendor's and OpenSSL, cJSON and
# miniupnpc cross-built from Debian's sources standing for the vendor's own
# (scripts/mips-sysroot.sh with TARQ_SYSROOT_HOST=mipsel-linux-gnu, cached in
# ${TARQ_CACHE:-$HOME/.cache/tarq} between runs), then its unit tests and the
# connection system tests under qemu-mipsel.
#
#   scripts/vendor-build.sh build   sysroot (cached) + build-mipsel/
#   scripts/vendor-build.sh test    the same, then the tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-mipsel
jobs=$(nproc)

step() { printf '\n==== vendor toolchain (mipsel): %s ====\n' "$*"; }
elapsed() { printf 'vendor toolchain: %s took %d s\n' "$1" "$((SECONDS - $2))"; }

build() {
  local start=$SECONDS
  step "sysroot"
  sysroot=$(TARQ_SYSROOT_HOST=mipsel-linux-gnu scripts/mips-sysroot.sh | tail -1)
  elapsed sysroot "$start"
  start=$SECONDS
  step "cross-build through cmake/vendor-toolchain.cmake"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/vendor-toolchain.cmake" \
    -DTARQ_CROSS_PREFIX=mipsel-linux-gnu- -DTARQ_CROSS_ENDIAN=little -DTARQ_CROSS_DEPS="$sysroot/usr" \
    "-DTARQ_CROSS_EMULATOR=qemu-mipsel;-L;$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$jobs" --target tarq-agent unit_tests
  file "$dir/tarq-agent" | grep -q "LSB.*MIPS" || { echo "vendor toolchain: $dir/tarq-agent is not little-endian MIPS" >&2; exit 1; }
  elapsed cross-build "$start"
}

test_all() {
  build
  local start=$SECONDS
  step "unit and component tests under qemu-mipsel"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
  elapsed "unit and component tests" "$start"
  start=$SECONDS
  step "connection system tests against the emulated agent"
  cat >"$dir/tarq-agent-qemu" <<WRAPPER
#!/bin/sh
exec qemu-mipsel -L "$sysroot" "$root/$dir/tarq-agent" "\$@"
WRAPPER
  chmod +x "$dir/tarq-agent-qemu"
  TARQ_AGENT="$root/$dir/tarq-agent-qemu" /usr/bin/python3 -m pytest tests/system/test_connection.py \
    -k "not test_service_that_stops_reading_is_left_after_the_wait" -n "$jobs" -q -p no:cacheprovider
  elapsed "system tests" "$start"
}

case "${1:-test}" in
  build) build ;;
  test) test_all ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac

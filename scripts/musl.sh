#!/usr/bin/env bash
# The agent against musl instead of glibc, as OpenWrt and most current
# embedded images run it: x86-64, Debian's musl-tools and the host's GCC, with
# libstdc++, OpenSSL, cJSON, miniupnpc, libcurl and GoogleTest built against
# musl from Debian's sources (TARQ_SYSROOT_HOST=x86_64-linux-musl
# scripts/mips-sysroot.sh, cached in ${TARQ_CACHE:-$HOME/.cache/tarq}), then
# its unit and component tests and the connection and settings system tests.
# The programs run on the build machine through musl's loader.
#
#   scripts/musl.sh build   sysroot (cached) + build-musl/
#   scripts/musl.sh test    the same, then the tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-musl
jobs=$(nproc)

# The connection and settings paths, as the MIPS stage runs them.
SYSTEM_TESTS=(tests/system/test_connection.py tests/system/test_settings.py)

step() { printf '\n==== musl: %s ====\n' "$*"; }
elapsed() { printf 'musl: %s took %d s\n' "$1" "$((SECONDS - $2))"; }

build() {
  local start=$SECONDS
  step "sysroot"
  sysroot=$(TARQ_SYSROOT_HOST=x86_64-linux-musl scripts/mips-sysroot.sh | tail -1)
  elapsed sysroot "$start"
  start=$SECONDS
  step "build against musl"
  # A build made against an older sysroot names its paths: start it anew.
  [ "$(cat "$dir/sysroot" 2>/dev/null)" = "$sysroot" ] || rm -rf "$dir"
  mkdir -p "$dir"
  echo "$sysroot" >"$dir/sysroot"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/musl.cmake" -DTARQ_MUSL_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_WERROR=ON >/dev/null
  # The agent, the kit and the tests: the benchmarks are glibc tools.
  cmake --build "$dir" -j"$jobs" --target tarq-agent tarq-platform-check unit_tests
  file "$dir/tarq-agent" | grep -q "interpreter /lib/ld-musl" ||
    { echo "musl: $dir/tarq-agent is not linked against musl" >&2; exit 1; }
  elapsed build "$start"
}

test_all() {
  build
  local start=$SECONDS
  step "unit and component tests"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
  elapsed "unit and component tests" "$start"
  start=$SECONDS
  step "connection and settings system tests against the musl agent"
  TARQ_AGENT="$root/$dir/tarq-agent" /usr/bin/python3 -m pytest "${SYSTEM_TESTS[@]}" \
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

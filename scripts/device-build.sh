#!/usr/bin/env bash
# The device build, proven on a development machine: the simulated switch is
# built as the firmware's shared platform libraries (libsal, libfds, libcmd in
# build/platform-sdk/lib), the device build links the agent and the kit
# against them through TARQ_PLATFORM_SDK, and they run as on a switch
# (tests/system/in_device_root.sh).
#
#   scripts/device-build.sh build   the libraries, then build-device/
#   scripts/device-build.sh test    the same, then the kit (read-only,
#                                   --write and --lab) and the system tests below
#                                   against build-device/tarq-agent
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-device
jobs=$(nproc)

# The connection and settings paths. Left to the simulated build: the time
# settings that move the clock (it cannot be set from inside the namespace),
# a test that holds a request on a FIFO at the device root's resolv.conf (the
# device build reads the host's /etc), and a minute-long flood that does not
# touch the platform.
SYSTEM_TESTS=(tests/system/test_connection.py tests/system/test_settings.py)
SYSTEM_TESTS_EXCEPT="not time_settings and not test_reply_queued_while_disconnected_arrives_after_the_reconnect \
and not test_service_that_stops_reading_is_left_after_the_wait"

step() { printf '\n==== device build: %s ====\n' "$*"; }
elapsed() { printf 'device build: %s took %d s\n' "$1" "$((SECONDS - $2))"; }

build() {
  local start=$SECONDS
  step "the simulated switch as libsal, libfds and libcmd"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target sim-platform-sdk
  step "agent and kit against build/platform-sdk"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_DEVICE_BUILD=ON \
    -DTARQ_PLATFORM_SDK="$root/build/platform-sdk" >/dev/null
  cmake --build "$dir" -j"$jobs"
  elapsed build "$start"
}

test_all() {
  build
  local start=$SECONDS device
  step "tarq-platform-check on the simulated switch's libraries"
  device=$(mktemp -d)
  TARQ_ROOT=$device tests/system/in_device_root.sh "$dir/tarq-platform-check"
  TARQ_ROOT=$device tests/system/in_device_root.sh "$dir/tarq-platform-check" --write
  # The lab bench of the simulated switch: port 12 has no link, group 3 is free,
  # monitor is an account other than the administrator.
  TARQ_ROOT=$device tests/system/in_device_root.sh "$dir/tarq-platform-check" --lab 12 3 --account monitor
  rm -rf "$device"
  step "system tests against the device build"
  cat >"$dir/tarq-agent-device" <<WRAPPER
#!/bin/sh
exec "$root/tests/system/in_device_root.sh" "$root/$dir/tarq-agent" "\$@"
WRAPPER
  chmod +x "$dir/tarq-agent-device"
  TARQ_AGENT="$root/$dir/tarq-agent-device" /usr/bin/python3 -m pytest "${SYSTEM_TESTS[@]}" \
    -k "$SYSTEM_TESTS_EXCEPT" -n "$jobs" -q -p no:cacheprovider
  elapsed "kit and system tests" "$start"
}

case "${1:-test}" in
  build) build ;;
  test) test_all ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Runs every test from nothing: installs what is missing, builds the agent,
# runs the unit and component tests (plain, then under AddressSanitizer +
# UndefinedBehaviorSanitizer), the thread-primitive and queue tests under
# ThreadSanitizer, and the system tests against the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

step "build"
scripts/build.sh plain
step "unit and component tests"
ctest --test-dir build -j"$(nproc)" --output-on-failure

step "build with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan
step "unit and component tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$(nproc)" --output-on-failure

step "build with ThreadSanitizer"
scripts/build.sh tsan
step "thread primitives, queues and concurrent paths under TSan"
TSAN_OPTIONS=halt_on_error=1 build-tsan/unit_tests --gtest_brief=1 \
  --gtest_filter='QueueTest.*:ThreadPrimitives.*:RWLock*.*:Concurrency*.*:Handshake*Concurrent*:Generator*'

step "system tests"
cd "$root"
/usr/bin/python3 -m pytest tests/system -n 2 -q -p no:cacheprovider

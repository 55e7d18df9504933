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

# Options for every run of the sanitizer build (unit tests here; use the same
# for a run of the agent itself, e.g. the system tests with TARQ_AGENT set).
# use_sigaltstack=0: a thread ended by cancellation (a server change cancelled
# by the next one) leaves its unwound frames poisoned, and the sanitizer's own
# sigaltstack call at thread exit then lands on them and is reported as
# stack-use-after-scope: a known false report (google/sanitizers issue 1399).
# The option only stops the sanitizer from giving each thread an alternate
# signal stack (a stack overflow then shows as a plain SEGV instead of a
# report); it suppresses no check, so a real error on that path still aborts.
ASAN_RUN_OPTIONS=detect_leaks=1:abort_on_error=1:use_sigaltstack=0
UBSAN_RUN_OPTIONS=print_stacktrace=1:halt_on_error=1

step "build with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan
step "unit and component tests under ASan+UBSan"
ASAN_OPTIONS=$ASAN_RUN_OPTIONS UBSAN_OPTIONS=$UBSAN_RUN_OPTIONS \
  ctest --test-dir build-asan -j"$(nproc)" --output-on-failure

step "build with ThreadSanitizer"
scripts/build.sh tsan
step "thread primitives, queues and concurrent paths under TSan"
TSAN_OPTIONS=halt_on_error=1 build-tsan/unit_tests --gtest_brief=1 \
  --gtest_filter='QueueTest.*:ThreadPrimitives.*:RWLock*.*:Concurrency*.*:Handshake*Concurrent*:Generator*'

# The switch's CPU: the agent cross-built for MIPS32 big-endian, its unit
# tests and the connection, settings and status system tests under qemu-mips
# (the dependencies' sysroot is cached between runs; see scripts/mips.sh).
step "MIPS32 big-endian under qemu-mips"
scripts/mips.sh test

step "system tests"
cd "$root"
/usr/bin/python3 -m pytest tests/system -n 2 -q -p no:cacheprovider

#!/usr/bin/env bash
# Runs every test from nothing: installs what is missing, builds the agent,
# runs the unit and component tests (plain, then under AddressSanitizer +
# UndefinedBehaviorSanitizer), the thread-primitive and queue tests under
# ThreadSanitizer, and the system tests against the real binary.
#
#   scripts/test.sh          the whole run, as CI makes it
#   scripts/test.sh quick    the edit-test loop: the plain build, its unit and
#                            component tests, the instruction count's check and
#                            the system tests (a few minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-full}
case "$mode" in
  full | quick) ;;
  *) echo "usage: scripts/test.sh [quick]" >&2; exit 2 ;;
esac

scripts/deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

step "build"
scripts/build.sh plain
step "unit and component tests"
ctest --test-dir build -j"$(nproc)" --output-on-failure

system_tests() {
  (cd "$root" && /usr/bin/python3 -m pytest tests/system -n 2 -q -p no:cacheprovider "$@")
}

# Instructions per answered request under callgrind, a count that the
# machine's load does not move (10 to 30 s, so in the quick run too): fails
# when the agent's rises more than 10% above the figure recorded in
# bench/instructions.txt for this build type.
step "instructions per request (callgrind) against the recorded figure"
build/bench/tarq-bench --instructions --agent build/tarq-agent --echo build/bench/ws-echo \
  --idle-seconds 0 --check bench/instructions.txt

if [ "$mode" = quick ]; then
  step "system tests"
  system_tests
  exit 0
fi

# What a packager builds: a release tarball (no .git, so no revision to
# report) in the Release configuration, every target, with warnings as errors
# so that our compiler's complaints at the release optimisation (for size)
# stop us before they stop them.
step "packager's build: git archive, Release, every target and its unit tests"
if git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  pkg=$(mktemp -d)
  trap 'rm -rf "$pkg"' EXIT
  git -C "$root" archive --format=tar HEAD | tar -x -C "$pkg"
  cmake -S "$pkg" -B "$pkg/build" -DCMAKE_BUILD_TYPE=Release -DTARQ_WERROR=ON >/dev/null
  cmake --build "$pkg/build" -j"$(nproc)" >"$pkg/build.log" 2>&1 || { tail -40 "$pkg/build.log"; exit 1; }
  "$pkg/build/tarq-agent" --version
  ctest --test-dir "$pkg/build" -j"$(nproc)" --output-on-failure -E code_follows_clang_format
  rm -rf "$pkg"
  trap - EXIT
else
  echo "not a git checkout: skipped"
fi

# Options for every run of the sanitizer build (unit tests here; use the same
# for a run of the agent itself, e.g. the system tests with TARQ_AGENT set).
# No thread is cancelled, so the sanitizer keeps its alternate signal stacks.
ASAN_RUN_OPTIONS=detect_leaks=1:abort_on_error=1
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

# Fuzz targets (clang + libFuzzer, build-fuzz/): a short run of each; the
# regression inputs also replay under ctest in every build above.
# For hours: scripts/fuzz.sh 7200
step "fuzz targets, ${TARQ_FUZZ_SECONDS:-15}s each"
scripts/fuzz.sh "${TARQ_FUZZ_SECONDS:-15}"

# docs/porting.md followed from a clean clone of HEAD, every command block in
# order (scripts/porting-walk.sh). Its blocks are the firmware stages of this
# run: MIPS32 big-endian under qemu-mips (unit, connection, settings and status
# tests), the device build against the simulator's libsal, libfds and libcmd
# with the kit and system tests, mipsel through the vendor toolchain template
# and its device build with the kit under qemu-mipsel, musl, the tests past
# 2038 under qemu-mips, the install and the init script on a stand-in switch,
# the own-code check against scripts/mips-footprint.txt and the kit's
# read-only, --write and --lab runs. The sysroots come from the cache
# (~/.cache/tarq), as in each stage before. On 2 cores: 683 s with the
# sysroots cached, 627 s of it the stage scripts the guide names (the same
# work as when this run called them one by one).
step "docs/porting.md walked from a clean clone"
scripts/porting-walk.sh

step "system tests"
system_tests

# The system suite again against the sanitizer builds (docs/reliability.md,
# "Sanitizers over the system tests"). TARQ_SANITIZER makes conftest keep only
# the tests that start the agent and leave out those marked
# slow_under_sanitizers; any sanitizer report in an agent's stderr fails its test.
step "system tests against the ASan+UBSan agent"
TARQ_SANITIZER=asan TARQ_AGENT="$root/build-asan/tarq-agent" \
  ASAN_OPTIONS=$ASAN_RUN_OPTIONS UBSAN_OPTIONS=$UBSAN_RUN_OPTIONS \
  system_tests
step "system tests against the TSan agent"
TARQ_SANITIZER=tsan TARQ_AGENT="$root/build-tsan/tarq-agent" \
  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
  system_tests

# The bounded soak (tools/soak.py; the long one is documented in
# docs/reliability.md): drops, server changes and TLS reconnections for two minutes.
# A 256 KiB log rotates several times in two minutes, so the event thread's
# resume after a rotation, among many lines of the same text, is part of it.
step "soak (bounded)"
TARQ_SIM_LOG_BYTES=$((256 << 10)) /usr/bin/python3 -m tools.soak --seconds 120

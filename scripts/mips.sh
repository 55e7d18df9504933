#!/usr/bin/env bash
# The agent on the switch's CPU, MIPS32 big-endian (mips-linux-gnu), run
# under qemu-mips.
#
#   scripts/mips.sh build      sysroot (cached) + cross-build into build-mips/
#   scripts/mips.sh test       build, then the unit and component tests under
#                              qemu-mips (ctest) and the system tests of the
#                              connection, settings and status paths against
#                              the emulated agent
#   scripts/mips.sh footprint  the sizes docs/performance.md records
#
# The dependencies come from scripts/mips-sysroot.sh, kept in
# ${TARQ_CACHE:-$HOME/.cache/tarq} between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-mips
jobs=$(nproc)

# The system tests that cover the connection, settings and status paths.
SYSTEM_TESTS=(tests/system/test_connection.py tests/system/test_settings.py tests/system/test_status_events.py)

step() { printf '\n==== mips: %s ====\n' "$*"; }
elapsed() { printf 'mips: %s took %d s\n' "$1" "$((SECONDS - $2))"; }

build() {
  local start=$SECONDS
  step "sysroot"
  sysroot=$(scripts/mips-sysroot.sh | tail -1)
  elapsed sysroot "$start"
  start=$SECONDS
  step "cross-build"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-gnu.cmake" \
    -DTARQ_MIPS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Only the agent and its tests: the benchmarks are for the development host.
  cmake --build "$dir" -j"$jobs" --target tarq-agent unit_tests
  elapsed cross-build "$start"
}

# A wrapper that starts the emulated agent, for the system tests' TARQ_AGENT.
write_agent_wrapper() {
  cat >"$dir/tarq-agent-qemu" <<EOF
#!/bin/sh
exec qemu-mips -L "$sysroot" "$root/$dir/tarq-agent" "\$@"
EOF
  chmod +x "$dir/tarq-agent-qemu"
}

test_all() {
  build
  local start=$SECONDS
  step "unit and component tests under qemu-mips"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
  elapsed "unit and component tests" "$start"
  start=$SECONDS
  step "system tests against the emulated agent"
  write_agent_wrapper
  TARQ_AGENT="$root/$dir/tarq-agent-qemu" /usr/bin/python3 -m pytest "${SYSTEM_TESTS[@]}" \
    -n "$jobs" -q -p no:cacheprovider
  elapsed "system tests" "$start"
}

footprint() {
  [ -x "$dir/tarq-agent" ] || build
  # The agent's own code is what the linker took from its layers (app, sdk,
  # json, linux): the simulated switch and the libraries are left out. The
  # link map names the archive member of every input section.
  local map=$dir/tarq-agent.map
  /usr/bin/python3 - "$map" <<'PY'
import re, sys
own = re.compile(r"libtarq_(app|sdk|json|linux)\.a\(")
sizes = {}
pending = None
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("Discarded") or line.startswith("Memory map"):
        pass
    m = re.match(r"^ (\.\S+)\s*$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
    if m:
        section = m.group(1) or pending
        pending = None
        if section and own.search(m.group(4)) and int(m.group(2), 16) != 0:
            kind = section.split(".")[1] if section.count(".") > 1 else section.lstrip(".")
            sizes[kind] = sizes.get(kind, 0) + int(m.group(3), 16)
    else:
        pending = None
print(" ".join(f"{k}={v}" for k, v in sorted(sizes.items())))
PY
}

case "${1:-test}" in
  build) build ;;
  test) test_all ;;
  footprint) footprint ;;
  *)
    echo "usage: $0 [build|test|footprint]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# The agent on the switch's CPU, MIPS32 big-endian (mips-linux-gnu), run
# under qemu-mips.
#
#   scripts/mips.sh build      sysroot (cached) + cross-build into build-mips/
#   scripts/mips.sh test       build, then the unit and component tests under
#                              qemu-mips (ctest) and the system tests of the
#                              connection, settings and status paths against
#                              the emulated agent
#   scripts/mips.sh footprint  the sizes docs/porting.md records, by module;
#                              with --check FILE, fails when the own code and
#                              data exceed FILE's figure by more than its margin
#   scripts/mips.sh time       build, then the tests of dates past 2038
#                              (tests/system/test_time_2038.py) against the
#                              emulated agent
#   scripts/mips.sh shared     the agent linked against shared OpenSSL, cJSON
#                              and miniupnpc (build-mips-shared/), as firmware
#                              images ship them: the TLS and 2038 system tests
#                              under qemu-mips, and its sizes beside the
#                              static build's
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
# Left out: a flood that must fill the socket buffers within a minute, a
# figure of the host's speed; the emulated agent answers too slowly for it.
SYSTEM_TESTS_EXCEPT="not test_service_that_stops_reading_is_left_after_the_wait"

step() { printf '\n==== mips: %s ====\n' "$*"; }
elapsed() { printf 'mips: %s took %d s\n' "$1" "$((SECONDS - $2))"; }

# A build configured against another sysroot names that sysroot's paths
# (pkg-config's results among them) and cannot be configured again: it starts
# anew when the sysroot changed.
fresh_for_sysroot() {
  [ "$(cat "$1/sysroot" 2>/dev/null)" = "$sysroot" ] || rm -rf "$1"
  mkdir -p "$1"
  echo "$sysroot" >"$1/sysroot"
}

build() {
  local start=$SECONDS
  step "sysroot"
  sysroot=$(scripts/mips-sysroot.sh | tail -1)
  elapsed sysroot "$start"
  start=$SECONDS
  step "cross-build"
  fresh_for_sysroot "$dir"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-gnu.cmake" \
    -DTARQ_MIPS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_WERROR=ON >/dev/null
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

test_time() {
  build
  local start=$SECONDS
  step "dates past 2038 against the emulated agent"
  write_agent_wrapper
  TARQ_AGENT="$root/$dir/tarq-agent-qemu" /usr/bin/python3 -m pytest tests/system/test_time_2038.py \
    -n "$jobs" -q -p no:cacheprovider
  elapsed "tests past 2038" "$start"
}

# Sizes a firmware image pays: the binary, and for the shared build the
# libraries it loads (stripped), which the image may already carry.
stripped_size() {
  local tmp
  tmp=$(mktemp)
  mips-linux-gnu-strip -o "$tmp" "$1"
  stat -c %s "$tmp"
  rm -f "$tmp"
}

shared() {
  build
  local start=$SECONDS lib total=0 size
  step "cross-build against the shared libraries"
  fresh_for_sysroot build-mips-shared
  cmake -S . -B build-mips-shared -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-gnu.cmake" \
    -DTARQ_MIPS_SYSROOT="$sysroot" -DTARQ_MIPS_SHARED=ON -DTARQ_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-mips-shared -j"$jobs" --target tarq-agent
  elapsed "shared cross-build" "$start"
  # The shared cJSON and miniupnpc are found under shared/usr/lib of the sysroot.
  cat >build-mips-shared/tarq-agent-qemu <<WRAPPER
#!/bin/sh
exec qemu-mips -L "$sysroot" -E LD_LIBRARY_PATH=/shared/usr/lib "$root/build-mips-shared/tarq-agent" "\$@"
WRAPPER
  chmod +x build-mips-shared/tarq-agent-qemu
  build-mips-shared/tarq-agent-qemu --version
  TARQ_AGENT="$root/build-mips-shared/tarq-agent-qemu" /usr/bin/python3 -m pytest tests/system/test_tls.py \
    tests/system/test_time_2038.py -n "$jobs" -q -p no:cacheprovider
  printf 'static build, stripped: %d bytes\n' "$(stripped_size "$dir/tarq-agent")"
  printf 'shared build, stripped: %d bytes\n' "$(stripped_size build-mips-shared/tarq-agent)"
  for lib in "$sysroot"/usr/lib/libssl.so.3 "$sysroot"/usr/lib/libcrypto.so.3 \
    "$sysroot"/shared/usr/lib/libcjson.so.1 "$sysroot"/shared/usr/lib/libminiupnpc.so.17; do
    size=$(stripped_size "$lib")
    total=$((total + size))
    printf '  %s, stripped: %d bytes\n' "$(basename "$lib")" "$size"
  done
  printf 'shared libraries together: %d bytes\n' "$total"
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
    -k "$SYSTEM_TESTS_EXCEPT" -n "$jobs" -q -p no:cacheprovider
  elapsed "system tests" "$start"
}

# footprint [--check FILE]: with --check, fails when the agent's own code and
# data rise more than the margin FILE names above the figure it records
# (scripts/mips-footprint.txt), as the instruction count is checked.
footprint() {
  local check=
  if [ "${1:-}" = --check ]; then
    check=${2:?footprint --check FILE}
  fi
  [ -x "$dir/tarq-agent" ] || build
  # The agent's own code is what the linker took from its layers (app, sdk,
  # json, linux): the simulated switch and the libraries are left out. The
  # link map (CMakeLists.txt asks for it) names the archive member of every
  # input section; only sections loaded into memory count, as in a stripped
  # binary.
  /usr/bin/python3 - "$dir/tarq-agent.map" "$check" <<'PY'
import re, sys
own = re.compile(r"libtarq_(app|sdk|json|linux)\.a\(([^)]*)\.o\)")
groups = {"text": "code", "rodata": "read-only data", "eh_frame": "read-only data",
          "gcc_except_table": "read-only data", "data": "data", "init_array": "data",
          "sdata": "data", "bss": "bss", "sbss": "bss"}
sizes = {}
modules = {}
others = {}
pending = None
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"^ (\.\S+)\s*$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
    section, pending = (m.group(1) or pending) if m else None, None
    if not section or int(m.group(2), 16) == 0:
        continue
    group = groups.get(section.split(".")[1])
    if not group:
        continue
    size = int(m.group(3), 16)
    mine = own.search(m.group(4))
    if mine:
        sizes[group] = sizes.get(group, 0) + size
        if group != "bss":
            module = f"{mine.group(1)}/{mine.group(2).removesuffix('.cpp')}"
            modules[module] = modules.get(module, 0) + size
    elif group != "bss":
        archive = re.match(r"(?:.*/)?([^/(]+\.a)\(", m.group(4))
        name = archive.group(1) if archive else "other objects"
        others[name] = others.get(name, 0) + size
loaded = sum(v for k, v in sizes.items() if k != "bss")
for k in ("code", "read-only data", "data", "bss"):
    print(f"own {k}: {sizes.get(k, 0)} bytes")
print(f"agent's own code and data (app, sdk, json, linux), as loaded: {loaded} bytes ({loaded / 1024:.1f} KiB)")
for name, size in sorted(others.items(), key=lambda kv: -kv[1]):
    print(f"  from {name}: {size} bytes")
print("the agent's own code and data by module, as loaded:")
for name, size in sorted(modules.items(), key=lambda kv: -kv[1]):
    print(f"  {name}: {size} bytes")
if sys.argv[2]:
    recorded = margin = None
    for line in open(sys.argv[2]):
        words = line.split("#")[0].split()
        if len(words) == 2 and words[0] == "own":
            recorded = int(words[1])
        elif len(words) == 2 and words[0] == "margin":
            margin = float(words[1].rstrip("%")) / 100
    if recorded is None or margin is None:
        sys.exit(f"{sys.argv[2]}: no 'own BYTES' and 'margin PERCENT' lines")
    limit = int(recorded * (1 + margin))
    verdict = "within" if loaded <= limit else "ABOVE"
    print(f"own code and data {loaded} bytes: {verdict} the recorded {recorded} + {margin:.0%} = {limit}")
    if loaded > limit:
        sys.exit(1)
PY
  local tmp
  tmp=$(mktemp)
  mips-linux-gnu-strip -o "$tmp" "$dir/tarq-agent"
  printf 'whole binary, stripped: %d bytes\n' "$(stat -c %s "$tmp")"
  rm -f "$tmp"
  mips-linux-gnu-size -A "$dir/tarq-agent" |
    awk '$1 == ".data" || $1 == ".bss" || $1 == ".sdata" || $1 == ".sbss" { s += $2 } END { printf "static memory (.data+.bss): %d bytes\n", s }'
  mips-linux-gnu-size "$dir/tarq-agent"
}

case "${1:-test}" in
  build) build ;;
  test) test_all ;;
  footprint) footprint "${@:2}" ;;
  time) test_time ;;
  shared) shared ;;
  *)
    echo "usage: $0 [build|test|footprint|time|shared]" >&2
    exit 2
    ;;
esac

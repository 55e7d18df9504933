#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, build-fuzz/) and fuzzes
# each for a bounded time, starting from its seeds and regression inputs.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     default: 60, every target
# CI runs it with a short bound from scripts/test.sh. For a long run, e.g. two
# hours per target: scripts/fuzz.sh 7200
# TARQ_FUZZ_RUNS=N ends each target after N inputs too (whichever comes
# first); TARQ_FUZZ_JOBS=N fuzzes each with N processes (libFuzzer's -fork),
# which count their inputs together. The long runs:
#   TARQ_FUZZ_RUNS=10000000 TARQ_FUZZ_JOBS=3 scripts/fuzz.sh 7200 event_log
# New interesting inputs go to build-fuzz/corpus/<target>/ (not the checked-in
# seeds); a crash is written to build-fuzz/findings/<target>/ and fails the
# script: add it under fuzz/regressions/<target>/ with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
all=(ws_frame handshake_reply server_url dispatch event_log resolver_file sim_state)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

# Absolute paths throughout: a target that starts the simulated switch makes
# its device root the working directory.
dir=$root/build-fuzz
# -O1 and line tables only, as is usual for fuzzing: the build is part of
# CI's bounded run, and stack traces still name every line.
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DTARQ_FUZZ=ON -DTARQ_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") >"$dir/build.log" 2>&1 ||
  { tail -40 "$dir/build.log"; exit 1; }
echo "fuzz targets built in ${SECONDS}s"

# Leaks are checked at the end of each input; UBSan findings abort.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
summary=()
status=0
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t
  findings=$dir/findings/$t
  mkdir -p "$corpus" "$findings"
  dict=()
  inputs=("$corpus" "$root/fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("$root/fuzz/regressions/$t")
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  # The state file of a simulated switch is about 17 kB of JSON.
  max_len=16384
  [ "$t" = sim_state ] && max_len=32768
  log=$dir/fuzz-$t.log
  bounds=(-max_total_time="$seconds")
  [ -n "${TARQ_FUZZ_RUNS:-}" ] && bounds+=(-runs="$TARQ_FUZZ_RUNS")
  [ -n "${TARQ_FUZZ_JOBS:-}" ] && bounds+=(-fork="$TARQ_FUZZ_JOBS")
  printf '\n==== fuzz %s for %ss ====\n' "$t" "$seconds"
  # -close_fd_mask=1: the agent's own lines on standard output are noise here.
  if ! "$dir/fuzz/fuzz_$t" "${inputs[@]}" "${dict[@]}" \
    "${bounds[@]}" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    status=1
    echo "fuzz_$t FAILED; the input is in $findings/ (log: $log)"
    grep -E "ERROR|SUMMARY|runtime error" "$log" | head -5 || true
  fi
  # The last status line carries the coverage (edges, features) and corpus size.
  last=$(grep -E '^#[0-9]+(:|[[:space:]].*(DONE|pulse|NEW|REDUCE|INITED))' "$log" | tail -1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  # With -fork the parent prints no final stats; its last line counts every job's inputs.
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+:' "$log" | tail -1 | tr -d '#:' || true)
  summary+=("$(printf '%-16s runs=%-10s %s' "$t" "${runs:-?}" "$(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9/]+[a-zA-Z]*' || true)")")
  tail -3 "$log"
done
printf '\n==== fuzz summary (%ss per target; %ss in all, the build included) ====\n' "$seconds" "$SECONDS"
printf '%s\n' "${summary[@]}"
cd "$root"
exit "$status"

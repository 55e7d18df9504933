#!/usr/bin/env bash
# Replays every input under the given folders through one fuzz target, once
# each: the regression inputs of earlier findings and the seed corpus.
#   fuzz/replay.sh BINARY DIR...
set -euo pipefail
bin=$1
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  # Absolute: a target that starts the simulated switch changes directory.
  dir=$(cd "$dir" && pwd)
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
done
if ((${#files[@]} == 0)); then
  echo "no inputs under $*"
  exit 0
fi
exec "$bin" "${files[@]}"

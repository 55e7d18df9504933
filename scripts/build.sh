#!/usr/bin/env bash
# Configures and builds one flavour of the agent.
#   scripts/build.sh [plain|asan|tsan]   ->  build/, build-asan/, build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; sanitize="" ;;
  asan) dir=build-asan; sanitize=address ;;
  tsan) dir=build-tsan; sanitize=thread ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_SANITIZE="$sanitize" -DTARQ_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"

#!/usr/bin/env bash
# Every C++ file of the tree follows .clang-format.
set -u
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 1; }
bad=0
for f in $(git ls-files '*.cpp' '*.h' 2>/dev/null || find app sdk linux platform sim tests bench -name '*.cpp' -o -name '*.h'); do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || { echo "not formatted: $f"; bad=1; }
done
[ "$bad" -eq 0 ] && echo "all C++ files formatted"
exit "$bad"

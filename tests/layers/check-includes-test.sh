#!/usr/bin/env bash
# scripts/check-layers.sh on the fixture tree upward/: it must fail, and name
# every file below app/, each of which reaches up in another form (the app/
# files themselves are the allowed target).
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$("$here/../../scripts/check-layers.sh" "$here/upward")
status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "FAIL: the check passed a tree that includes upward (status $status)"; exit 1; }
missed=0
while IFS= read -r file; do
  grep -q "^[a-z ]*include: $file:" <<<"$out" || { echo "FAIL: not caught: $file"; missed=1; }
done < <(cd "$here/upward" && find . -type f ! -path './app/*' | sed 's|^\./||' | sort)
exit "$missed"

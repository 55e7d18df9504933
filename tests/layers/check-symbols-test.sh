#!/usr/bin/env bash
# scripts/check-layer-symbols.sh on two fixture libraries built here: sdk
# (upward/sdk/reaches_up.cpp) above app (upward/app/handlers.cpp). With the
# call into app the check must fail and name it; without it, pass.
#   tests/layers/check-symbols-test.sh CXX
set -u
cxx=${1:-c++}
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-layer-symbols.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build() {  # build ARCHIVE SOURCE [FLAGS]
  "$cxx" -c -I"$here/upward" "${@:3}" "$here/upward/$2" -o "$work/$1.o" && ar rcs "$work/$1" "$work/$1.o"
}
build libapp.a app/handlers.cpp || exit 2
build libsdk_up.a sdk/reaches_up.cpp || exit 2
build libsdk_down.a sdk/reaches_up.cpp -DWITHOUT_UPWARD_CALL || exit 2

out=$("$check" sdk="$work/libsdk_up.a" app="$work/libapp.a"=sdk)
status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "FAIL: the check passed an upward call (status $status)"; exit 1; }
grep -q 'upward call: sdk .* appOnlyHandler() from app' <<<"$out" || { echo "FAIL: the call is not named"; exit 1; }

"$check" sdk="$work/libsdk_down.a" app="$work/libapp.a"=sdk || { echo "FAIL: the check refused a tree without upward calls"; exit 1; }

# A system library linked as an archive (ldd cannot name it) defines what a
# layer calls: with the archive named the call resolves, without it it does
# not. (Judged by the call named, not the status: without --system, what the
# link provides, such as MIPS's _gp_disp, is refused too.)
out=$("$check" --system-archive "$work/libapp.a" sdk="$work/libsdk_up.a")
echo "$out"
! grep -q 'appOnlyHandler' <<<"$out" || { echo "FAIL: a call into a named system archive was refused"; exit 1; }
out=$("$check" sdk="$work/libsdk_up.a")
[ $? -eq 1 ] && grep -q 'unresolved: sdk .* appOnlyHandler()' <<<"$out" ||
  { echo "FAIL: a call no library defines was passed"; exit 1; }

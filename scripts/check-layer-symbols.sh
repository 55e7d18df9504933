#!/usr/bin/env bash
# Calls point down only, in the built libraries: every symbol a layer's
# library leaves undefined must be defined by that library itself, by a layer
# below it, or by a system library the agent is linked with. A symbol one of
# our other libraries defines is an upward (or sideways) call: a static
# library links whatever its final program holds, so only this check stops
# one.
#   scripts/check-layer-symbols.sh [--system PROGRAM] [--system-archive FILE]...
#                                  NAME=ARCHIVE[=BELOW,...] ...
# PROGRAM: a linked program whose shared libraries (ldd) count as the system
# libraries; FILE: a system library the program links as an archive (ldd
# cannot name it). Without them a symbol no layer defines is refused too.
set -u
usage="usage: $0 [--system PROGRAM] [--system-archive FILE]... NAME=ARCHIVE[=BELOW,...] ..."
system=""
system_archives=()
while [ $# -gt 0 ]; do
  case $1 in
    --system) system=${2:?$usage}; shift 2 ;;
    --system-archive) system_archives+=("${2:?$usage}"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
defined() {  # the global symbols an archive defines
  nm --defined-only -g "$1" 2>/dev/null | awk 'NF >= 3 { print $3 }'
}

declare -A archive below
names=()
for spec in "$@"; do
  IFS== read -r name file deps <<<"$spec"
  [ -f "$file" ] || { echo "no library $file for layer $name" >&2; exit 2; }
  names+=("$name")
  archive[$name]=$file
  below[$name]=${deps//,/ }
  defined "$file" | sort -u >"$work/$name.defined"
  nm --undefined-only -g "$file" 2>/dev/null | awk '$1 == "U" { print $2 }' | sort -u >"$work/$name.undefined"
done

: >"$work/system"
if [ -n "$system" ]; then
  ldd "$system" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
    nm -D --defined-only "$lib" 2>/dev/null | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }'
  done | sort -u >"$work/system"
  # What the link itself provides to every program.
  printf '%s\n' __dso_handle _GLOBAL_OFFSET_TABLE_ | sort -u - "$work/system" -o "$work/system"
fi
for file in "${system_archives[@]}"; do
  [ -f "$file" ] || { echo "no system archive $file" >&2; exit 2; }
  defined "$file" | sort -u - "$work/system" -o "$work/system"
done

bad=0
for name in "${names[@]}"; do
  sort -u "$work/$name.defined" $(for d in ${below[$name]}; do echo "$work/$d.defined"; done) "$work/system" \
    >"$work/$name.allowed"
  while IFS= read -r symbol; do
    owner=""
    for other in "${names[@]}"; do
      [ "$other" != "$name" ] && grep -qxF -- "$symbol" "$work/$other.defined" && owner=$other && break
    done
    if [ -n "$owner" ]; then
      echo "upward call: $name (${archive[$name]##*/}) uses $(c++filt -- "$symbol") from $owner"
    else
      echo "unresolved: $name (${archive[$name]##*/}) uses $(c++filt -- "$symbol"), which no layer below and no system library defines"
    fi
    bad=1
  done < <(comm -23 "$work/$name.undefined" "$work/$name.allowed")
done
if [ "$bad" -ne 0 ]; then
  echo "A library calls outside the layers below it: pass what it needs as a callback instead."
  exit 1
fi
echo "calls point down only (${names[*]})"

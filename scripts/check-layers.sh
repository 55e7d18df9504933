#!/usr/bin/env bash
# Includes point down only. Each folder may include its own headers and those
# of the layers below it:
#   platform/  the switch platform's declarations      (nothing else)
#   linux/     OS wrappers                              platform/ (the device seams)
#   json/      the JSON access layer                    linux/
#   sdk/       connection, queues, WebSocket            json/ linux/
#   sim/       the simulated switch                     platform/ linux/
#   app/       start-up, dispatcher, request areas      sdk/ json/ linux/ platform/
#   kit/       the platform conformance kit              platform/ linux/
# Every include form counts: quotes or angle brackets, spaces anywhere, a
# path through "../" or "./" (resolved against the including file's folder
# and against the tree's root, the two places the compiler looks), and an
# include the check cannot read (a macro) is refused outright.
# What a lower layer must tell a higher one goes through callbacks set at
# start-up, never through an include; scripts/check-layer-symbols.sh checks
# the same of the built libraries' calls.
#   scripts/check-layers.sh [ROOT]    (default: this repository)
set -u
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

layers="platform linux json sdk sim app kit"
allowed() {
  case "$1" in
    platform) echo "platform" ;;
    linux) echo "linux platform" ;;
    json) echo "json linux" ;;
    sdk) echo "sdk json linux" ;;
    sim) echo "sim platform linux" ;;
    app) echo "app sdk json linux platform" ;;
    kit) echo "kit platform linux" ;;
  esac
}

# The path with "." and ".." steps resolved; a ".." above the root stays.
normalised() {
  local part out=()
  local IFS=/
  for part in $1; do
    case "$part" in
      "" | .) ;;
      ..) if [ ${#out[@]} -gt 0 ] && [ "${out[-1]}" != .. ]; then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  echo "${out[*]}"
}

bad=0
for layer in $layers; do
  [ -d "$layer" ] || continue
  ok=" $(allowed "$layer") "
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    directive=${hit#*:*:}
    # The text between the quotes or the angle brackets.
    target=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/p' <<<"$directive")
    if [ -z "$target" ]; then
      echo "unreadable include: $hit"
      bad=1
      continue
    fi
    for path in "$(normalised "$(dirname "$file")/$target")" "$(normalised "$target")"; do
      top=${path%%/*}
      [ "$top" != "$path" ] || continue  # a file at the root: no layer
      if [[ " $layers " == *" $top "* && "$ok" != *" $top "* ]]; then
        echo "upward include: $hit"
        bad=1
        break
      fi
    done
  done < <(find "$layer" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include')
done
if [ "$bad" -ne 0 ]; then
  echo "An include points up: pass what the lower layer needs as a callback instead."
  exit 1
fi
echo "includes point down only"

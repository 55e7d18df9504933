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
# What a lower layer must tell a higher one goes through callbacks set at
# start-up, never through an include.
#   scripts/check-layers.sh [ROOT]    (default: this repository)
set -u
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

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

bad=0
for layer in platform linux json sdk sim app kit; do
  [ -d "$layer" ] || continue
  ok=" $(allowed "$layer") "
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    target=${hit#*#include \"}
    target=${target%%/*}
    if [[ "$ok" != *" $target "* ]]; then
      echo "upward include: $hit"
      bad=1
    fi
  done < <(grep -HnE '^\s*#\s*include\s+"[a-z_]+/' "$layer"/*.cpp "$layer"/*.h 2>/dev/null)
done
if [ "$bad" -ne 0 ]; then
  echo "An include points up: pass what the lower layer needs as a callback instead."
  exit 1
fi
echo "includes point down only"

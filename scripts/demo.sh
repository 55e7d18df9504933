#!/usr/bin/env bash
# Builds the agent and runs the guided tour: the development cloud service, a
# simulated switch and the agent, all on this machine (tools/demo.py).
#   scripts/demo.sh            the tour, then everything is stopped and removed
#   scripts/demo.sh --keep     the tour, then everything keeps running until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh plain
exec /usr/bin/python3 tools/demo.py "$@"

#!/usr/bin/env bash
# Builds the agent and runs the guided tour: the development cloud service, a
# simulated switch and the agent, all on this machine (tools/demo.py). After
# the tour everything keeps running, and the last line is the address of the
# web console, until Ctrl-C (tools/demo.py alone, without --keep, ends after
# the tour and removes what it made).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh plain
exec /usr/bin/python3 tools/demo.py --keep "$@"

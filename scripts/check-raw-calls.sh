#!/usr/bin/env bash
# Raw thread, socket, signal and shell calls belong in linux/ only: everything
# else goes through the wrappers there, so the agent's use of the OS stays in
# one reviewable place.
set -u
cd "$(dirname "$0")/.."
pattern='\b(pthread_[a-z_]+|socket|connect|accept|bind|listen|recv|send|poll|select|system|popen|kill|sigwait|sem_[a-z]+)\s*\('
hits=$(grep -nE "$pattern" app/*.cpp app/*.h sdk/*.cpp sdk/*.h 2>/dev/null | grep -vE '^\S+:\s*//' | grep -vE '//.*\b(pthread_|socket|system)' || true)
if [ -n "$hits" ]; then
  echo "Raw OS calls outside linux/:"
  echo "$hits"
  exit 1
fi
echo "raw OS calls only in linux/"

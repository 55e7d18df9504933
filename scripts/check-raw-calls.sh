#!/usr/bin/env bash
# Raw thread, socket, signal and shell calls belong in linux/ only: everything
# else goes through the wrappers there, so the agent's use of the OS stays in
# one reviewable place. Lines are printed with printLine (standard output is
# fully buffered for the printed frames; a plain printf would sit unseen).
set -u
cd "$(dirname "$0")/.."
pattern='\b(pthread_[a-z_]+|socket|connect|accept|bind|listen|recv|send|poll|select|system|popen|kill|sigwait|sem_[a-z]+|printf|puts)\s*\('
hits=$(grep -nE "$pattern" app/*.cpp app/*.h sdk/*.cpp sdk/*.h 2>/dev/null | grep -vE '^\S+:\s*//' | grep -vE '//.*\b(pthread_|socket|system)' || true)
# The simulated switch prints to the same standard output.
hits+=$(grep -nE '\b(printf|puts)\s*\(' sim/*.cpp sim/*.h 2>/dev/null | grep -vE '^\S+:\s*//' || true)
if [ -n "$hits" ]; then
  echo "Raw OS calls outside linux/:"
  echo "$hits"
  exit 1
fi
echo "raw OS calls only in linux/"

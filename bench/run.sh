#!/usr/bin/env bash
# Builds the agent and the benchmark programs in Release into build-bench/ and
# runs every benchmark (docs/performance.md): ws:// and wss:// (a test CA and
# a certificate for localhost, made here for the run and removed after it),
# with an echo and a minimal agent on libwebsockets and cJSON beside them, at
# two placements: everything free on the CPUs this script may use, and each
# peer on the first of them with the load generator on the last. Start it on
# two CPUs, e.g. taskset -c 13,14 bench/run.sh.
# About a minute to build from a clean tree on 2 cores, then about four
# minutes of measuring.
#
#   bench/run.sh                      everything, with the documented settings
#   bench/run.sh --idle-seconds 10    any tarq-bench option is passed on
#   bench/run.sh tables [--repeat N]  the MAC table and neighbour table requests only
#   bench/run.sh status [--repeat N] [--lines N]  the status object and the event passes only
#   bench/run.sh instructions [--requests N] [--idle-seconds S] [--check FILE]
#                                     instructions per request and per idle minute under callgrind
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARQ_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target tarq-agent tarq-bench ws-echo tarq-bench-tables tarq-bench-status >/dev/null
# The peers' stacks (libwebsockets and cJSON), measured beside the agent when
# the library is installed.
peers=()
targets=$(cmake --build build-bench --target help)
if [[ $targets == *lws-peer-agent* ]]; then
  cmake --build build-bench -j2 --target lws-echo lws-peer-agent >/dev/null
  peers=(--peer-echo build-bench/bench/lws-echo --peer-agent build-bench/bench/lws-peer-agent)
else
  echo "Note: libwebsockets-dev is not installed; the peer agent is not measured." >&2
fi

# Pages of a file written and not yet written back count as the process's
# private dirty memory while it maps them (and the kernel may hold them for
# minutes): the idle agent's figure would carry its own freshly linked code.
sync build-bench/tarq-agent build-bench/bench/*

tls=$(mktemp -d /tmp/tarq-bench-tls-XXXXXX)
trap 'rm -rf "$tls"' EXIT
(
  cd "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext
  # A device certificate for the reconnections with mutual TLS.
  openssl req -newkey rsa:2048 -nodes -keyout device.key -out device.csr -subj "/CN=AA:BB:CC:00:00:01"
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >device.ext
  openssl x509 -req -in device.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out device.pem -days 2 \
    -extfile device.ext
  chmod 600 device.key
) >/dev/null 2>&1

# Other work on the machine shows up in every figure, most in the tails.
read -r load1 _ < /proc/loadavg
if awk -v l="$load1" 'BEGIN { exit !(l > 0.5) }'; then
  echo "Note: load average $load1 before the run; the figures will be noisy." >&2
fi

if [ "${1:-}" = status ]; then
  shift
  exec build-bench/bench/tarq-bench-status "$@"
fi
if [ "${1:-}" = instructions ]; then
  shift
  exec build-bench/bench/tarq-bench --instructions --agent build-bench/tarq-agent \
    --echo build-bench/bench/ws-echo "${peers[@]}" "$@"
fi
if [ "${1:-}" = tables ]; then
  shift
  exec build-bench/bench/tarq-bench-tables "$@"
fi
build-bench/bench/tarq-bench --agent build-bench/tarq-agent --echo build-bench/bench/ws-echo \
  "${peers[@]}" --tls-dir "$tls" "$@"

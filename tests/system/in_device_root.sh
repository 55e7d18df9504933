#!/bin/sh
# Runs a device-build program (the agent or tarq-platform-check linked with
# the firmware's libraries) as it runs on a switch, without touching the
# host: in its own user and mount namespace, where the switch's own folders
# /tmp, /var and /mnt are those of the device root $TARQ_ROOT, the firmware
# programs on PATH are the stand-ins of tests/system/firmware (never the
# host's reboot), and setting the clock fails (no CAP_SYS_TIME outside).
# The device root is first bound to /srv, so that it stays in sight when it
# lies under /tmp (the simulated platform libraries find it there), and the
# host's /tmp to /media, where SSL_CERT_FILE under /tmp is found again.
# A checkout that itself lies under /tmp, /var or /mnt (the program, its
# libraries' run path, the firmware stand-ins) is bound back at its own path
# on top of the device's folders, by way of a mount point in the device root.
#   TARQ_ROOT=DIR tests/system/in_device_root.sh PROGRAM [ARGS...]
set -eu
: "${TARQ_ROOT:?TARQ_ROOT names the device root}"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$TARQ_ROOT" && pwd)
mkdir -p "$root/tmp" "$root/var/log" "$root/var/config" "$root/mnt" "$root/sim"
program=$(command -v "$1") || { echo "in_device_root.sh: no program $1" >&2; exit 127; }
case $program in /*) ;; *) program=$(pwd)/$program ;; esac
shift
repo=$(cd "$here/../.." && pwd)
mkdir -p "$root/.checkout"
exec unshare --user --map-root-user --mount sh -c '
  mount --bind "$2" "$1/.checkout" && mount --rbind "$1" /srv && mount --bind /tmp /media || exit 1
  for d in tmp var mnt; do mount --bind "/srv/$d" "/$d" || exit 1; done
  case $2 in
    /tmp/* | /var/* | /mnt/*) mkdir -p "$2" && mount --bind /srv/.checkout "$2" || exit 1 ;;
  esac
  shift 2
  case ${SSL_CERT_FILE:-} in /tmp/*) export SSL_CERT_FILE="/media/${SSL_CERT_FILE#/tmp/}" ;; esac
  cd /
  exec "$@"' sh "$root" "$repo" env TARQ_ROOT=/srv PATH="$here/firmware:$PATH" "$program" "$@"

#!/usr/bin/env bash
# The porting guide followed as a firmware engineer follows it: a clean clone
# of this checkout's HEAD in a temporary folder, then every command of every
# shell block of the guide, in order, in one shell there (a variable a block
# sets holds in the blocks after it). Fails at the first command that fails,
# naming its block, its line and the command.
#
#   scripts/porting-walk.sh [GUIDE]           GUIDE defaults to docs/porting.md
#   scripts/porting-walk.sh --blocks [GUIDE]  only reads the guide: each block,
#                                             how it is marked and its commands
#
# How a block is marked (its opening fence):
#   ```sh                  run on the build machine, in the clone
#   ```sh switch           run on the switch: the walk's stand-in is a device
#                          root (tests/system/in_device_root.sh) where /usr/bin
#                          and /etc show $IMAGE's on top of the host's, with
#                          the platform libraries of $SDK/lib
#   ```sh not-run: REASON  shown, not run; the reason is printed (keep these
#                          rare: each is a command no test runs)
# Any other fenced block fails the walk, so that no command is left out
# unmarked. A command is a line, with the lines that a trailing backslash
# joins to it; blank lines and comments are left out.
#
# The sysroots come from ${TARQ_CACHE:-$HOME/.cache/tarq} as in every cross
# build, so the walk builds from a clean clone without building them again.
set -euo pipefail
blocks_only=
if [ "${1:-}" = --blocks ]; then
  blocks_only=1
  shift
fi
# A guide named on the command line is found from where the walk was started.
guide=${1:-$(dirname "$0")/../docs/porting.md}
[ -f "$guide" ] || { echo "porting walk: no guide $guide" >&2; exit 2; }
guide=$(realpath "$guide")
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -z "$blocks_only" ] && ! git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  echo "porting walk: $root is not a git checkout with a commit: nothing to clone" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarq-walk.XXXXXX")
cleanup() {
  # An agent a switch block started and left running would hold the clone.
  if [ -f "$work/device/var/run/tarq-agent.pid" ]; then
    kill "$(cat "$work/device/var/run/tarq-agent.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The guide's blocks as one script: each command is announced, and the ERR
# trap names the one that failed.
/usr/bin/python3 - "$guide" "$work/walk.sh" <<'PY'
import re, shlex, sys

guide, out = sys.argv[1], sys.argv[2]
name = guide.rsplit("/", 1)[-1]
script, listing = [], []
blocks = 0
fence = None
for number, line in enumerate(open(guide), 1):
    if fence is None:
        m = re.match(r"^\s*```(.*)$", line)
        if m:
            blocks += 1
            fence = (m.group(1).strip(), number, [])
        continue
    if not re.match(r"^\s*```\s*$", line):
        fence[2].append((number, line.rstrip("\n")))
        continue
    info, start, body = fence
    fence = None
    where = f"block {blocks} ({name} line {start})"
    if re.match(r"^sh not-run: \S", info):
        reason = info[len("sh not-run: "):]
        script.append(f"echo {shlex.quote(f'porting walk: {where} not run: {reason}')}")
        listing.append(f"{where}: not run: {reason}")
        continue
    if info not in ("sh", "sh switch"):
        sys.exit(f"porting walk: {where} is marked {info!r}: mark it sh, sh switch or sh not-run: REASON")
    commands, pending = [], None
    for number_, text in body:
        if pending is None:
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            pending = (number_, text)
        else:
            pending = (pending[0], pending[1] + "\n" + text)
        if not pending[1].endswith("\\"):
            commands.append(pending)
            pending = None
    if pending is not None:
        sys.exit(f"porting walk: {where}: the command of line {pending[0]} ends in a backslash")
    if not commands:
        sys.exit(f"porting walk: {where} holds no command")
    for number_, command in commands:
        label = f"{where}, line {number_}"
        listing.append(f"{label}{' (on the switch)' if info == 'sh switch' else ''}: {command}")
        script.append(f"__walk_at={shlex.quote(label)} __walk_command={shlex.quote(command)}")
        script.append('printf "\\n==== porting walk: %s (%d s in) ====\\n+ %s\\n" "$__walk_at" '
                      '"$((SECONDS - __walk_start))" "$__walk_command"')
        script.append(command if info == "sh" else f"__walk_switch {shlex.quote(command)}")
if fence is not None:
    sys.exit(f"porting walk: block {blocks} ({name} line {fence[1]}) is never closed")
with open(out, "w") as f:
    f.write("\n".join(script) + "\n")
with open(out + ".list", "w") as f:
    f.write("\n".join(listing) + "\n")
PY
if [ -n "$blocks_only" ]; then
  cat "$work/walk.sh.list"
  exit 0
fi
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "porting walk: uncommitted changes are not walked: the clone is of HEAD" >&2
fi
git clone -q "$root" "$work/tarq"
mkdir -p "$work/device/var/run"

# The switch: the device build's install ($IMAGE, a firmware image's root)
# in a device root of its own, as tests/system/in_device_root.sh runs a
# device-build program, with the image's /usr/bin and /etc laid over the
# host's (read-only overlays inside the namespace only).
switch_run() {
  TARQ_ROOT="$work/device" "$work/tarq/tests/system/in_device_root.sh" sh -c '
    mount -t overlay tarq-walk-bin -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin &&
      mount -t overlay tarq-walk-etc -o "lowerdir=$1/etc:/etc" /etc || exit 1
    export LD_LIBRARY_PATH="$2/lib"
    exec sh -c "$3"' sh "${IMAGE:?a switch block needs IMAGE, the image root an earlier block installs}" \
    "${SDK:?a switch block needs SDK, the platform libraries}" "$1"
}

start=$SECONDS
(
  cd "$work/tarq"
  set -E
  __walk_start=$SECONDS
  # shellcheck disable=SC2317 # called from the generated script
  __walk_switch() { switch_run "$1"; }
  trap 'status=$?; printf "porting walk: FAILED (status %d) at %s: %s\n" "$status" "$__walk_at" "$__walk_command" >&2; exit "$status"' ERR
  # shellcheck disable=SC1091
  . "$work/walk.sh"
)
printf 'porting walk: %s walked from a clean clone in %d s\n' "$(basename "$guide")" "$((SECONDS - start))"

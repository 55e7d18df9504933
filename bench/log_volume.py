"""Log bytes per minute of an idle agent, for each TARQ_LOG_LEVEL, at the
default status-update frequency and at frequency 5 (docs/performance.md,
README). Six agents (three levels, two frequencies) run side by side against
one development cloud service, each under its own device root; after they
have connected and the frequency is set, their standard output is counted
for --seconds (60 by default). Beside the bytes it prints each agent's CPU
time in that window and its resident memory at the end.

    /usr/bin/python3 bench/log_volume.py [--agent build/tarq-agent] [--seconds 60]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from tools.devcloud import DevCloud  # noqa: E402

LEVELS = ("frames", "info", "warn")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0
FREQUENCIES = (None, 5)  # None: the switch's default, left as it is


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=str(REPO / "build" / "tarq-agent"))
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tarq-log-volume-") as work, DevCloud() as cloud:
        runs = []
        for n, (level, frequency) in enumerate((l, f) for f in FREQUENCIES for l in LEVELS):
            root = Path(work) / f"root{n}"
            root.mkdir()
            mac = f"02:00:00:00:10:{n:02X}"
            out = open(root / "stdout", "wb")
            env = {**os.environ, "TARQ_ROOT": str(root), "TARQ_LOG_LEVEL": level}
            proc = subprocess.Popen([args.agent, cloud.url, mac], cwd=root, env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            runs.append((level, frequency, mac, root / "stdout", proc, out))
        try:
            for level, frequency, mac, *_ in runs:
                cloud.wait_for_device(mac, timeout=30)
                if frequency is not None:
                    cloud.call(mac, "dxSetStatusUpdateFrequency", {"frequency": frequency})
            time.sleep(2)  # the answers' copies are out
            start = {path: path.stat().st_size for _, _, _, path, _, _ in runs}
            cpu = {proc.pid: cpu_seconds(proc.pid) for *_, proc, _ in runs}
            time.sleep(args.seconds)
            print(f"log bytes per minute, idle ({args.seconds:.0f} s measured)")
            print(f"{'level':8} {'frequency':>10} {'bytes/min':>10} {'CPU ms':>7} {'RSS KiB':>8}")
            for level, frequency, _, path, proc, _ in runs:
                grown = path.stat().st_size - start[path]
                used = (cpu_seconds(proc.pid) - cpu[proc.pid]) * 1000
                print(f"{level:8} {str(frequency or 'default'):>10} {grown * 60 / args.seconds:10.0f} "
                      f"{used:7.0f} {rss_kib(proc.pid):8}")
        finally:
            for *_, proc, out in runs:
                proc.terminate()
                proc.wait(10)
                out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

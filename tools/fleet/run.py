"""Running a fleet: the agent processes, what their output says, the
switches' system logs, and the development cloud services a scenario drives.

Threads: the caller's (start, scenarios, stop), one reader that takes every
agent's output through one selector, and one that appends the switches' log
lines when they are due. Per-switch records are written by the reader only;
the caller reads them under `Fleet.lock`.
"""

from __future__ import annotations

import fcntl
import heapq
import json
import os
import re
import resource
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from tools.devcloud import certs

from .plan import Switch, root_name

REPO = Path(__file__).resolve().parents[2]
STOP_GRACE = 10.0  # seconds the agents get to close and exit after SIGTERM
CONNECTED = re.compile(r" Connected to (\S+)")
CLOSED = re.compile(r" Connection to (\S+) closed by the (service|agent)(?:: (.*?))? \((code \d+|no close code)\)")
FAILED = re.compile(r" Cannot connect to (\S+): (.*?)(?: \(again;.*)?$")
STATUS_SENT = '"method":"dsLogStatusUpdates"'


@dataclass
class Record:
    """What one switch's output has said so far; times are monotonic seconds."""

    switch: Switch
    proc: subprocess.Popen | None = None
    started: float = 0.0
    connected: bool = False
    url: str = ""
    connects: list = field(default_factory=list)  # (time, url) of every "Connected to"
    cause: str = ""  # why the last connection ended, for the reconnect that follows
    reconnect_causes: Counter = field(default_factory=Counter)
    failures: Counter = field(default_factory=Counter)
    status_sent: int = 0
    exit_code: int | None = None
    tail: list = field(default_factory=list)  # the last lines, to show when it ends badly
    partial: bytes = b""


def _raise_fd_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    elif needed > hard:
        raise SystemExit(f"fleet: {needed} descriptors needed, the hard limit is {hard} (ulimit -Hn)")


class Fleet:
    def __init__(self, agent: Path, url: str, root: Path, switches: list[Switch], env: dict | None = None,
                 nice: int = 0):
        self.agent, self.url, self.root, self.nice = agent, url, root, nice
        self.records = [Record(s) for s in switches]
        self.env = {**os.environ, "TARQ_SIM_JOURNAL": "0", **(env or {})}
        self.lock = threading.Lock()
        self.started_at = time.monotonic()
        self._selector = selectors.DefaultSelector()
        self._stopping = threading.Event()
        self._reader = threading.Thread(target=self._read, name="fleet-reader", daemon=True)
        self._logger = threading.Thread(target=self._append_logs, name="fleet-logs", daemon=True)
        _raise_fd_limit(len(switches) + 64)

    # -- start and stop --------------------------------------------------------
    def prepare(self, issuer: Path | None = None, key_type: str = "rsa") -> None:
        """Every switch's device root, state and faults, before any agent
        starts; with issuer (a folder holding the CA), a device certificate
        of its own in etc/tarq/."""
        for rec in self.records:
            root = self.device_root(rec)
            (root / "sim").mkdir(parents=True, exist_ok=True)
            write_json(root / "sim" / "state.json", rec.switch.state)
            if issuer is not None:
                cert, key = certs.sign_device(issuer, rec.switch.mac, key_type)
                (root / "etc" / "tarq").mkdir(parents=True, exist_ok=True)
                shutil.copyfile(cert, root / "etc" / "tarq" / "client.pem")
                shutil.copyfile(key, root / "etc" / "tarq" / "client.key")
                os.chmod(root / "etc" / "tarq" / "client.key", 0o600)

    def device_root(self, rec: Record) -> Path:
        return self.root / root_name(rec.switch.number)

    def start(self, rate: float) -> None:
        """Start every agent, `rate` a second (0: all at once)."""
        self.started_at = time.monotonic()
        self._reader.start()
        self._logger.start()
        for i, rec in enumerate(self.records):
            if rate > 0:
                delay = self.started_at + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            root = self.device_root(rec)
            # Under nice the agent keeps its pid (nice execs it) and every thread it makes inherits the value.
            argv = [str(self.agent), self.url, rec.switch.mac]
            if self.nice:
                argv = ["nice", "-n", str(self.nice), *argv]
            rec.proc = subprocess.Popen(
                argv, cwd=root, env={**self.env, "TARQ_ROOT": str(root)},
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            rec.started = time.monotonic()
            os.set_blocking(rec.proc.stdout.fileno(), False)
            self._selector.register(rec.proc.stdout, selectors.EVENT_READ, rec)

    def stop(self) -> None:
        """SIGTERM every agent (each closes with 1001 and exits), SIGKILL what is left after the grace."""
        for rec in self.records:
            if rec.proc is not None and rec.proc.poll() is None:
                rec.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_GRACE
        for rec in self.records:
            if rec.proc is None:
                continue
            try:
                rec.exit_code = rec.proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(rec.proc.pid, signal.SIGKILL)
                rec.exit_code = rec.proc.wait()
        self._stopping.set()
        self._reader.join(5)
        self._logger.join(5)
        for rec in self.records:
            if rec.proc is not None:
                rec.proc.stdout.close()

    # -- what the agents say ---------------------------------------------------
    def _read(self) -> None:
        while not self._stopping.is_set():
            for key, _ in self._selector.select(timeout=0.2):
                rec: Record = key.data
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    self._selector.unregister(key.fileobj)
                    continue
                now = time.monotonic()
                lines = (rec.partial + chunk).split(b"\n")
                rec.partial = lines.pop()
                with self.lock:
                    for line in lines:
                        self._line(rec, line.decode("utf-8", errors="replace"), now)

    def _line(self, rec: Record, line: str, now: float) -> None:
        if STATUS_SENT in line:
            rec.status_sent += 1
            return
        if line.startswith("{") or line.startswith("Received") or line.startswith("Sending"):
            return
        rec.tail = (rec.tail + [line])[-20:]
        if m := CONNECTED.search(line):
            if rec.connects:
                rec.reconnect_causes[rec.cause or "unknown"] += 1
            rec.connects.append((now, m.group(1)))
            rec.connected, rec.url, rec.cause = True, m.group(1), ""
        elif m := CLOSED.search(line):
            who, reason, code = m.group(2), m.group(3), m.group(4)
            rec.connected = False
            rec.cause = f"closed by the {who} ({code})" + (f": {reason}" if reason and who == "agent" else "")
        elif m := FAILED.search(line):
            rec.connected = False
            rec.failures[m.group(2)] += 1

    # -- the switches' system logs ----------------------------------------------
    def _append_logs(self) -> None:
        """One line in each switch's log every `log_every` seconds (its own pace, from the template)."""
        due = [(self.started_at + r.switch.log_every, i) for i, r in enumerate(self.records) if r.switch.log_every > 0]
        heapq.heapify(due)
        counts = Counter()
        while due and not self._stopping.is_set():
            at, i = due[0]
            if self._stopping.wait(max(0.0, at - time.monotonic())):
                break
            heapq.heapreplace(due, (at + self.records[i].switch.log_every, i))
            counts[i] += 1
            append_log_line(self.device_root(self.records[i]), f"%FLEET-6-TICK:line {counts[i]}")

    # -- figures ---------------------------------------------------------------
    def snapshot(self) -> dict:
        """Counts as of now: connected, ever connected, reconnects and failures by cause."""
        with self.lock:
            reconnects, failures = Counter(), Counter()
            for rec in self.records:
                reconnects.update(rec.reconnect_causes)
                failures.update(rec.failures)
            return {
                "switches": len(self.records),
                "connected": sum(rec.connected for rec in self.records),
                "ever_connected": sum(bool(rec.connects) for rec in self.records),
                "sent_status": sum(rec.status_sent > 0 for rec in self.records),
                "reconnects": dict(reconnects),
                "failures": dict(failures),
                # A few that sent no status update, with what they went through, to tell why.
                "silent": [{"mac": rec.switch.mac, "connects": len(rec.connects), "connected": rec.connected,
                            "failures": dict(rec.failures), "last": rec.tail[-3:]}
                           for rec in self.records if rec.status_sent == 0][:3],
            }

    def wait_connected(self, count: int, timeout: float, url: str | None = None, since: float = 0.0) -> float | None:
        """Seconds from `since` until `count` switches were connected (to `url`, if given) at once; None on timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                up = [rec for rec in self.records if rec.connected and (url is None or rec.url == url)]
                if len(up) >= count:
                    return max((rec.connects[-1][0] for rec in up), default=since) - since
            if all(rec.proc is not None and rec.proc.poll() is not None for rec in self.records):
                break  # every agent has exited: nothing more will connect
            if self._stopping.wait(0.2):
                break
        return None

    def connect_times(self, since: float, url: str | None = None) -> list[float]:
        """Seconds after `since` of every connection opened since then."""
        with self.lock:
            return sorted(t - since for rec in self.records for t, u in rec.connects
                          if t >= since and (url is None or u == url))

    def pids(self) -> list[int]:
        return [rec.proc.pid for rec in self.records if rec.proc is not None and rec.proc.poll() is None]


def append_log_line(root: Path, message: str) -> None:
    """A system-log line, appended under the simulator's log lock as its contract asks."""
    stamp = time.strftime("%b %d %Y %H:%M:%S", time.gmtime())
    log = root / "var" / "log"
    if not log.is_dir():  # the agent has not made its tree yet
        return
    with open(log / "ram.log.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(log / "ram.log", "a") as f:
            f.write(f"6;{stamp};{message}\n")


def write_json(path: Path, value) -> None:
    tmp = path.with_name(path.name + ".new")
    tmp.write_text(json.dumps(value))
    os.replace(tmp, path)


# -- cost of the agents ------------------------------------------------------------
def memory(pids: list[int]) -> dict:
    """PSS (shared pages split between the processes that map them) and threads, summed."""
    pss = threads = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("Threads:"):
                    threads += int(line.split()[1])
        except (OSError, ValueError):
            continue
    n = max(1, len(pids))
    return {"processes": len(pids), "pss_kib": pss, "pss_kib_per_switch": round(pss / n, 1), "threads": threads,
            "threads_per_switch": round(threads / n, 1)}


def mem_available_kib() -> int:
    """The machine's MemAvailable: its drop over a run is what the fleet costs in all (kernel stacks
    and page tables included, which PSS leaves out), blurred by whatever else the machine runs."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    return 0


def nice_values(pids: list[int]) -> list[int]:
    """The distinct nice values the processes run at (from /proc, as the scheduler sees them)."""
    values = set()
    for pid in pids:
        try:
            values.add(int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[16]))
        except (OSError, ValueError, IndexError):
            continue
    return sorted(values)


def cpu_seconds(pids: list[int]) -> float:
    """User plus system CPU the processes have used so far."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            continue
    return ticks / os.sysconf("SC_CLK_TCK")


def idle_cpu(groups: dict[str, list[int]], seconds: float) -> dict:
    """Share of one core each group of processes used over the same `seconds`, in all and per process."""
    before, t0 = {name: cpu_seconds(pids) for name, pids in groups.items()}, time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - t0
    out = {"window_s": round(span, 1)}
    for name, pids in groups.items():
        share = 100.0 * (cpu_seconds(pids) - before[name]) / span
        out[name] = {"core_percent": round(share, 3), "core_percent_each": round(share / max(1, len(pids)), 4)}
    return out


# -- a development cloud service of the fleet's own ----------------------------------
class LocalCloud:
    """`python3 -m tools.devcloud serve` as a child process: a scenario stops
    and restarts it (a blackout), or starts a second one (a server move).
    Its console port serves /metrics, which the fleet reads at the end."""

    def __init__(self, port: int, control_port: int, console_port: int, log: Path,
                 tls: tuple[Path, Path] | None = None, backlog: int = 100, max_handshakes: int | None = None,
                 timeline: Path | None = None, client_ca: Path | None = None):
        self.port, self.control_port, self.console_port = port, control_port, console_port
        self.log, self.tls, self.backlog, self.max_handshakes = log, tls, backlog, max_handshakes
        self.timeline, self.client_ca = timeline, client_ca
        self.proc: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}/"

    def start(self) -> None:
        argv = [sys.executable, "-m", "tools.devcloud", "serve", "--port", str(self.port), "--control-port",
                str(self.control_port), "--console-port", str(self.console_port), "--quiet",
                "--max-events", "20000", "--backlog", str(self.backlog)]
        if self.tls:
            argv += ["--cert", str(self.tls[0]), "--key", str(self.tls[1])]
            if self.client_ca:
                argv += ["--client-ca", str(self.client_ca)]
        if self.max_handshakes is not None:
            argv += ["--max-handshakes", str(self.max_handshakes)]
        if self.timeline is not None:
            argv += ["--timeline", str(self.timeline)]
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(argv, cwd=REPO, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"fleet: the development cloud service did not start; see {self.log}")
            try:
                self.metrics()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit(f"fleet: the development cloud service did not answer in 20 s; see {self.log}")

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def _post(self, path: str, body: dict) -> dict:
        request = urllib.request.Request(f"http://127.0.0.1:{self.console_port}{path}", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=60) as r:
            return json.loads(r.read())

    def agent_port(self, open_: bool, backlog: int | None = None) -> None:
        """Close the agents' port (a blackout: console, metrics and history stay) or open it again."""
        self._post("/api/agent-port", {"open": open_, **({"backlog": backlog} if backlog else {})})

    def report_agents(self, report: dict) -> None:
        self._post("/api/agents", report)

    def metrics(self) -> str:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.console_port}/metrics", timeout=10) as r:
            return r.read().decode()

    def control(self):
        from tools.devcloud.control import ControlClient

        return ControlClient(self.control_port, timeout=30)

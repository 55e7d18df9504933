"""The soak: one agent, two development cloud services on loopback (one ws://,
one wss://), and thousands of server drops, server changes and TLS
reconnections while status updates and events flow and requests are in flight.

    /usr/bin/python3 -m tools.soak [--cycles N] [--seconds S] [--agent PATH]

Each cycle, on the service the agent is connected to:
  1. two requests go out and the service closes the connection at once, so
     their answers are queued while the agent is disconnected (or leave just
     before the close);
  2. the agent reconnects at once (a first reconnection after a close);
  3. one more request goes out and, straight behind it, the service asks the
     agent to move to the other service (dxSetCloudServerUrl);
  4. the agent connects to the other service (every second cycle over TLS).
A system-log line is added every second; status updates come every second.

Every few seconds the agent's open descriptors, threads and private memory are
sampled and printed as a curve: dirty pages (its heap, stacks and library data,
the memory it costs) and clean ones (library code that no other process maps at
that moment: it rises and falls with what else runs, so it is shown, not
checked). At the end the run fails (exit status 1) when:
- a request got no answer, or more than one (the agent holds what it queued
  while disconnected and sends it once, on the next connection);
- a log line was not reported exactly once, in order: numbered by the agent
  in log order and sent in that order on each connection (the agent reports
  every new line while it is heard from; this run never goes silent). Lines
  counted out of order across two connections are shown, not failed: the
  services read in threads of their own;
- descriptors or threads grew between the first sample after warm-up and the
  last, or private dirty memory grew by more than --memory-slack-kib.
The run is bounded in cycles and seconds and stops by itself; everything binds
127.0.0.1.
"""

from __future__ import annotations

import argparse
import collections
import fcntl
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from tools.devcloud import DevCloud  # noqa: E402

MAC = "02:50:AC:00:00:01"
STATUS = "dsLogStatusUpdates"
EVENTS = "dsEventNotifications"


def make_certs(d: Path) -> tuple[Path, Path, Path]:
    """A test CA and a localhost certificate it signed: (ca, cert, key)."""

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tarq Soak CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    (d / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return d / "ca.pem", d / "server.pem", d / "server.key"


class Tally:
    """What both services received, counted as it arrives (the services keep
    only a bounded log, so a long run does not grow the soak itself)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answers: dict[str, int] = {}
        # (soak line, the agent's event id, service, connection) in arrival order
        self.log_events: list[tuple[int, int, str, int]] = []
        self.status_updates = 0
        self.errors: list[str] = []

    def on_event(self, service: str, event) -> None:
        if event.kind != "received" or event.data is None:
            return
        with self.lock:
            if event.is_answer:
                if isinstance(event.id, str) and event.id.startswith("soak-"):
                    self.answers[event.id] = self.answers.get(event.id, 0) + 1
                    if "error" in event.data:
                        self.errors.append(event.text)
            elif event.method == STATUS:
                self.status_updates += len((event.params or {}).get("updates", []))
            elif event.method == EVENTS:
                for e in (event.params or {}).get("events", []):
                    message = e.get("message", "")
                    if message.startswith("SOAK:line "):
                        self.log_events.append(
                            (int(message.split()[-1]), e.get("id", 0), service, event.connection))


def sample(pid: int) -> tuple[int, int, int, int]:
    """(open descriptors, threads, private dirty and private clean KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            threads = int(line.split()[1])
    dirty = clean = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Private_Dirty:"):
            dirty = int(line.split()[1])
        elif line.startswith("Private_Clean:"):
            clean = int(line.split()[1])
    return fds, threads, dirty, clean


def wait_until(check, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.005)


def connections(cloud: DevCloud) -> int:
    return cloud.connection_count(MAC)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=str(REPO / "build" / "tarq-agent"))
    parser.add_argument("--cycles", type=int, default=20000, help="at most this many cycles (default 20000)")
    parser.add_argument("--seconds", type=float, default=3600, help="and at most this long (default 3600)")
    parser.add_argument("--sample-seconds", type=float, default=5.0, help="seconds between samples")
    parser.add_argument("--warmup-cycles", type=int, default=100, help="cycles before the reference sample")
    parser.add_argument("--memory-slack-kib", type=int, default=2048,
                        help="private dirty memory growth allowed after warm-up (allocator slack)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (agent output)")
    args = parser.parse_args(argv)

    work = Path(tempfile.mkdtemp(prefix="tarq-soak-"))
    root = work / "root"
    (root / "var" / "log").mkdir(parents=True)
    ca, cert, key = make_certs(work)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))

    tally = Tally()
    common = dict(max_events=2000, ping_interval=5.0, ping_timeout=20.0, close_timeout=5.0)
    clouds = [DevCloud("127.0.0.1", 0, None, id_prefix="plain",
                       on_event=lambda e: tally.on_event("plain", e), **common).start(),
              DevCloud("127.0.0.1", 0, context, id_prefix="tls",
                       on_event=lambda e: tally.on_event("tls", e), **common).start()]

    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR",)}
    env.update(TARQ_ROOT=str(root), SSL_CERT_FILE=str(ca), TARQ_SIM_JOURNAL="0")
    out = open(work / "agent.stdout", "wb")
    err = open(work / "agent.stderr", "wb")
    agent = subprocess.Popen([args.agent, clouds[0].url, MAC], cwd=root, env=env, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err, start_new_session=True)
    ok = False
    sent: list[str] = []
    curve: list[tuple] = []
    drops = changes = tls_connects = 0
    lines_written = 0
    started = time.monotonic()
    try:
        wait_until(lambda: clouds[0].is_connected(MAC), 30, "the first connection")
        answer = clouds[0].call(MAC, "dxSetStatusUpdateFrequency", {"frequency": 1}, timeout=10)
        assert "result" in answer, answer
        current = 0
        next_line_at = started
        next_sample_at = started
        reference = None
        cycle = 0
        print(f"soak: agent pid {agent.pid}, services {clouds[0].url} and {clouds[1].url}, work dir {work}")
        print(f"{'cycle':>7} {'seconds':>8} {'drops':>6} {'changes':>7} {'tls':>6} {'fds':>4} {'threads':>7} "
              f"{'dirty KiB':>9} {'clean KiB':>9}")

        def request(cloud: DevCloud, method: str, params: dict | None = None) -> None:
            rid = f"soak-{len(sent) + 1}"
            sent.append(rid)
            cloud.send_json(MAC, cloud.build_request(MAC, method, params, request_id=rid))

        def take_sample(cycle: int) -> tuple:
            row = (cycle, time.monotonic() - started, drops, changes, tls_connects, *sample(agent.pid))
            curve.append(row)
            print(f"{row[0]:>7} {row[1]:>8.1f} {row[2]:>6} {row[3]:>7} {row[4]:>6} {row[5]:>4} {row[6]:>7} "
                  f"{row[7]:>9} {row[8]:>9}", flush=True)
            return row

        while cycle < args.cycles and time.monotonic() - started < args.seconds:
            if agent.poll() is not None:
                raise RuntimeError(f"the agent exited with {agent.returncode}")
            cloud, other = clouds[current], clouds[1 - current]
            now = time.monotonic()
            if now >= next_line_at:
                lines_written += 1
                # Under the simulator's log lock, or its rotation may carry the line off.
                with open(root / "var" / "log" / "ram.log.lock", "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    with open(root / "var" / "log" / "ram.log", "a") as log:
                        log.write(f"5;Jan 05 2024 13:45:{lines_written % 60:02d};%SYS-5-SOAK:line {lines_written}\n")
                next_line_at = now + 1.0

            # 1-2: a drop with answers in flight, and the reconnection.
            before = connections(cloud)
            request(cloud, "dxGetStatusUpdateFrequency")
            request(cloud, "swxGetVlanSettings")
            cloud.disconnect(MAC, 1001, "soak")
            drops += 1
            wait_until(lambda: connections(cloud) > before and cloud.is_connected(MAC), 30,
                       f"the reconnection after drop {drops}")
            if current == 1:
                tls_connects += 1

            # 3-4: a server change with a request in flight before it.
            before = connections(other)
            port = str(other.port)
            scheme = "wss" if other.ssl_context else "ws"
            request(cloud, "dxGetAbout")
            request(cloud, "dxSetCloudServerUrl", {"url": f"{scheme}://127.0.0.1:{port}/", "port": port})
            wait_until(lambda: connections(other) > before and other.is_connected(MAC), 30,
                       f"the connection after server change {changes + 1}")
            changes += 1
            if scheme == "wss":
                tls_connects += 1
            current = 1 - current
            cycle += 1

            if time.monotonic() >= next_sample_at or cycle == args.warmup_cycles:
                row = take_sample(cycle)
                if reference is None and cycle >= args.warmup_cycles:
                    reference = row
                next_sample_at = time.monotonic() + args.sample_seconds

        # Let the last answers and log lines arrive (an event pass every 3 s).
        settle = time.monotonic() + 20
        while time.monotonic() < settle:
            with tally.lock:
                done = all(tally.answers.get(r, 0) >= 1 for r in sent) and (
                    lines_written == 0 or any(t[0] == lines_written for t in tally.log_events))
            if done:
                break
            time.sleep(0.2)
        time.sleep(3.5)  # one more event pass: nothing more may come
        last = take_sample(cycle)
        reference = reference or curve[0]

        elapsed = time.monotonic() - started
        problems = []
        with tally.lock:
            missing = [r for r in sent if tally.answers.get(r, 0) == 0]
            repeated = [r for r in sent if tally.answers.get(r, 0) > 1]
            log_events = list(tally.log_events)
            status_updates = tally.status_updates
            errors = list(tally.errors)
        if missing:
            problems.append(f"{len(missing)} requests without an answer: {missing[:10]}")
        if repeated:
            problems.append(f"{len(repeated)} requests answered more than once: {repeated[:10]}")
        if errors:
            problems.append(f"{len(errors)} error objects: {errors[:3]}")
        lines = [line for line, _, _, _ in log_events]
        expected = list(range(1, lines_written + 1))
        lost = sorted(set(expected) - set(lines))
        counts = collections.Counter(lines)
        twice = sorted(n for n, k in counts.items() if k > 1)
        if lost or twice:
            problems.append(f"log lines not reported exactly once: lost {lost[:20]}, repeated {twice[:20]}")
        # In order means as the agent handled and sent them: its event ids
        # follow the log, and each connection carries them in that order. The
        # two services read in threads of their own, so a line sent on one
        # connection may be counted before one sent earlier on another.
        by_id = [line for line, _, _, _ in sorted(log_events, key=lambda t: t[1])]
        if not lost and not twice and by_id != expected:
            wrong = [(a, b) for a, b in zip(by_id, expected) if a != b]
            problems.append(f"log lines numbered by the agent out of log order: {wrong[:10]}")
        last_id: dict[tuple[str, int], int] = {}
        out_of_order = []
        for line, event_id, service, connection in log_events:
            if event_id <= last_id.get((service, connection), 0):
                out_of_order.append((line, service, connection))
            last_id[(service, connection)] = event_id
        if out_of_order:
            problems.append(f"log lines sent out of order on one connection: {out_of_order[:10]}")
        crossed = sum(1 for a, b in zip(lines, lines[1:]) if b < a)
        if status_updates == 0:
            problems.append("no status update arrived")
        if last[5] > reference[5] or last[6] > reference[6]:
            problems.append(f"descriptors/threads grew: {reference[5]}/{reference[6]} -> {last[5]}/{last[6]}")
        if last[7] - reference[7] > args.memory_slack_kib:
            problems.append(f"private dirty memory grew by {last[7] - reference[7]} KiB (from {reference[7]} KiB)")

        print(f"soak: {cycle} cycles in {elapsed:.0f} s: {drops} drops, {changes} server changes, "
              f"{tls_connects} TLS connections, {len(sent)} requests answered once each"
              f"{'' if not (missing or repeated) else ' (NOT)'}, {len(set(lines))} of {lines_written} log lines reported"
              f"{f' ({crossed} counted before an earlier line sent on another connection)' if crossed else ''}, "
              f"{status_updates} status updates; descriptors {reference[5]} -> {last[5]}, threads {reference[6]} "
              f"-> {last[6]}, private dirty memory {reference[7]} -> {last[7]} KiB")
        for p in problems:
            print(f"soak: FAILED: {p}")
        ok = not problems
    except Exception as exc:  # a timeout or an agent that died: report with the agent's stderr
        print(f"soak: FAILED after {drops} drops and {changes} server changes: {exc!r}")
        traceback.print_exc(file=sys.stdout)
        for i, cloud in enumerate(clouds):
            print(f"soak: service {i} connections (newest 3): {cloud.connections(MAC)[-3:]}")
        if agent.poll() is None and shutil.which("gdb"):
            # Where every thread of the agent stands, for a hang.
            stacks = subprocess.run(["gdb", "-p", str(agent.pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=60)
            (work / "agent.stacks").write_text(stacks.stdout + stacks.stderr)
            print(f"soak: the agent's thread stacks are in {work / 'agent.stacks'}")
    finally:
        if agent.poll() is None:
            os.killpg(agent.pid, signal.SIGKILL)
        agent.wait(10)
        for cloud in clouds:
            cloud.stop()
        out.close()
        err.close()
        stderr = (work / "agent.stderr").read_text(errors="replace")
        if stderr.strip():
            print("soak: agent stderr:\n" + stderr[-4000:])
            ok = ok and not any(m in stderr for m in ("Sanitizer", "runtime error"))
        if ok and not args.keep:
            subprocess.run(["rm", "-rf", str(work)], check=False)
        else:
            print(f"soak: agent output kept in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Fixtures of the system tests: device roots, ports, certificates, the
development cloud service, the raw test server and the agent itself.

Every test gets its own device root and its own ports, so the suite runs in
parallel (pytest -n 2). Tests that need the real agent are skipped while
build/tarq-agent (or $TARQ_AGENT) does not exist.
"""

from __future__ import annotations

import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from rawserver import RawServer  # noqa: E402
from tools.devcloud import DevCloud  # noqa: E402
from tools.devcloud.certs import LOCAL_SAN, make_ca, openssl, sign_server  # noqa: E402

DEFAULT_MAC = "00:11:22:33:44:55"
# How the sanitizers' reports begin (AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer, ThreadSanitizer).
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def agent_binary() -> Path:
    return Path(os.environ.get("TARQ_AGENT") or REPO / "build" / "tarq-agent")


# -- runs against a sanitizer build ---------------------------------------------
def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow_under_sanitizers: left out of the runs against a sanitizer build (TARQ_SANITIZER set); "
        "docs/reliability.md says which and why")


def pytest_collection_modifyitems(config, items):
    """With TARQ_SANITIZER set (scripts/test.sh runs the suite again against
    the ASan+UBSan and the TSan agent), only tests that start the agent run:
    the others test the Python peers alone and ran already. Tests marked
    slow_under_sanitizers are left out too."""
    if not os.environ.get("TARQ_SANITIZER"):
        return
    kept, left = [], []
    for item in items:
        starts_agent = "agent_factory" in getattr(item, "fixturenames", ())
        (kept if starts_agent and not item.get_closest_marker("slow_under_sanitizers") else left).append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept


# -- per-test reports, so fixtures can tell a failing test at teardown ---------
@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    # Attach every agent's output to a failed report; pytest prints report
    # sections with the failure, so nobody has to rerun to see what it said.
    if report.failed:
        for agent in getattr(item, "_tarq_agents", []):
            report.sections.append((f"agent {agent.name} output ({agent.stdout_path})", agent.output()))
            stderr = agent.stderr()
            if stderr:
                report.sections.append((f"agent {agent.name} stderr", stderr))


# -- device root and ports -------------------------------------------------------
@pytest.fixture
def device_root(tmp_path) -> Path:
    """A fresh, empty directory that stands for the switch's file system (TARQ_ROOT)."""
    root = tmp_path / "root"
    root.mkdir()
    return root


# -- the simulated switch's files and the service's answers ---------------------------
def edit_state(device_root: Path, change, *, before_start: bool = False) -> None:
    """Read-modify-write of sim/state.json, replaced in one rename. A running
    switch writes the file at start, so this waits for it; before the switch
    first starts (before_start), a missing file becomes a partial state that
    the switch overlays on its defaults."""
    path = device_root / "sim" / "state.json"
    if before_start:
        path.parent.mkdir(parents=True, exist_ok=True)
    else:
        deadline = time.monotonic() + 10
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    state = json.loads(path.read_text()) if path.exists() else {}
    change(state)
    temporary = path.with_name("state.json.new")
    temporary.write_text(json.dumps(state))
    temporary.replace(path)


def set_fault(device_root: Path, faults: dict) -> None:
    """Replace sim/faults.json at once; the switch reads it on its next call."""
    path = device_root / "sim" / "faults.json"
    temporary = path.with_name("faults.json.tmp")
    temporary.write_text(json.dumps(faults))
    temporary.replace(path)


def result(answer: dict) -> dict:
    """The result of a successful answer from the default switch."""
    assert "result" in answer, answer
    assert answer["result"]["deviceId"] == DEFAULT_MAC
    return answer["result"]


class PortAllocator:
    """Hands out loopback TCP ports that were free when asked for.

    Each xdist worker draws from its own slice of 20000-32000 (below the
    kernel's ephemeral range, so outgoing connections never take them) and
    never hands out a port twice, so parallel tests do not collide.
    """

    LOW, HIGH, SLICES = 20000, 32000, 8

    def __init__(self, worker: str):
        index = int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0
        width = (self.HIGH - self.LOW) // self.SLICES
        self._low = self.LOW + (index % self.SLICES) * width
        self._high = self._low + width
        self._next = random.randrange(self._low, self._high)
        self._lock = threading.Lock()

    def __call__(self) -> int:
        with self._lock:
            for _ in range(self._high - self._low):
                port = self._next
                self._next = self._low + (self._next + 1 - self._low) % (self._high - self._low)
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                    try:
                        probe.bind(("127.0.0.1", port))
                    except OSError:
                        continue
                return port
        raise RuntimeError("no free port left in this worker's range")


@pytest.fixture(scope="session")
def free_port() -> PortAllocator:
    """free_port() -> a loopback port nobody else in this run was given.

    Servers that can bind port 0 need none; use it where a port must be known
    before anything listens on it (an agent started before its server, a
    server restarted on the same port)."""
    return PortAllocator(os.environ.get("PYTEST_XDIST_WORKER", "gw0"))


# -- certificates ---------------------------------------------------------------
@dataclass(frozen=True)
class KeyPair:
    cert: Path
    key: Path

    def server_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.cert), str(self.key))
        return context


@dataclass(frozen=True)
class Certs:
    ca: Path  # the test CA; give it to the agent as SSL_CERT_FILE
    server: KeyPair  # localhost and 127.0.0.1, signed by the CA
    wrong_host: KeyPair  # signed by the CA, for other.test only
    self_signed: KeyPair  # localhost and 127.0.0.1, signed by itself
    expired: KeyPair  # localhost and 127.0.0.1, signed by the CA, expired in 2020
    ec_server: KeyPair  # like server, with an ECDSA P-256 key


CA_CNF = """[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
default_md = sha256
policy = policy_any
x509_extensions = server_ext
unique_subject = no
[ policy_any ]
commonName = supplied
[ server_ext ]
subjectAltName = {san}
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
"""


def _signed_by_ca(d: Path, name: str, san: str, key_type: str = "rsa") -> KeyPair:
    return KeyPair(*sign_server(d, name, san, key_type))


def make_certs(d: Path) -> Certs:
    make_ca(d)
    server = _signed_by_ca(d, "server", LOCAL_SAN)
    wrong_host = _signed_by_ca(d, "wrong-host", "DNS:other.test")

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self-signed.key",
            "-out", "self-signed.pem", "-days", "30", "-subj", "/CN=localhost",
            "-addext", f"subjectAltName={LOCAL_SAN}", cwd=d)
    self_signed = KeyPair(d / "self-signed.pem", d / "self-signed.key")

    expired = signed_for_dates(d, "expired", "20200101000000Z", "20200102000000Z")
    return Certs(ca=d / "ca.pem", server=server, wrong_host=wrong_host, self_signed=self_signed, expired=expired,
                 ec_server=_signed_by_ca(d, "ec-server", LOCAL_SAN, "ec"))


def signed_for_dates(d: Path, name: str, start: str, end: str) -> KeyPair:
    """A localhost certificate signed by the CA in d (ca.pem, ca.key), valid
    from start to end (YYYYMMDDHHMMSSZ). `openssl x509` cannot date a
    certificate freely; the CA command can."""
    (d / "issued").mkdir(exist_ok=True)
    if not (d / "ca.cnf").exists():
        (d / "index.txt").write_text("")
        (d / "serial").write_text("1000\n")
        (d / "ca.cnf").write_text(CA_CNF.format(dir=d, san=LOCAL_SAN))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", "/CN=localhost", cwd=d)
    openssl("ca", "-batch", "-config", "ca.cnf", "-in", f"{name}.csr", "-out", f"{name}.pem",
            "-startdate", start, "-enddate", end, "-notext", cwd=d)
    return KeyPair(d / f"{name}.pem", d / f"{name}.key")


@pytest.fixture(scope="session")
def certs(tmp_path_factory) -> Certs:
    """Test CA and server certificates, made once per worker with the openssl CLI."""
    return make_certs(tmp_path_factory.mktemp("certs"))


def client_context(ca: Path) -> ssl.SSLContext:
    """A client context that trusts only the test CA (for Python peers)."""
    return ssl.create_default_context(cafile=str(ca))


# -- the development cloud service and the raw server -----------------------------
@pytest.fixture
def devcloud_factory():
    """devcloud_factory(tls=None, port=0, host="127.0.0.1", **DevCloud options) -> a started DevCloud.

    tls: a KeyPair (certs.server, certs.expired, ...) to serve wss:// with it.
    Every service made is stopped at teardown."""
    made: list[DevCloud] = []

    def make(tls: KeyPair | None = None, port: int = 0, host: str = "127.0.0.1", **options) -> DevCloud:
        context = tls.server_context() if tls is not None else None
        cloud = DevCloud(host, port, context, **options)
        made.append(cloud)
        return cloud.start()

    yield make
    for cloud in made:
        cloud.stop()


@pytest.fixture
def devcloud(devcloud_factory) -> DevCloud:
    """A started ws:// service on a free loopback port (devcloud.url)."""
    return devcloud_factory()


@pytest.fixture
def devcloud_tls(devcloud_factory, certs) -> DevCloud:
    """A started wss:// service with the CA-signed localhost certificate."""
    return devcloud_factory(tls=certs.server)


@pytest.fixture
def rawserver_factory():
    """rawserver_factory(tls=None, port=0) -> a RawServer, stopped at teardown."""
    made: list[RawServer] = []

    def make(tls: KeyPair | None = None, port: int = 0) -> RawServer:
        server = RawServer(port=port, ssl_context=tls.server_context() if tls is not None else None)
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop()


@pytest.fixture
def rawserver(rawserver_factory) -> RawServer:
    """A plain ws:// RawServer on a free loopback port (rawserver.url)."""
    return rawserver_factory()


# -- the agent ------------------------------------------------------------------------
class Agent:
    """One running tarq-agent.

    Its stdout goes through a pseudo-terminal (so the C library line-buffers
    it, as it would for a person at a console) into stdout_path and memory;
    stderr goes to its own file.
    """

    def __init__(self, name: str, argv: list[str], root: Path, env: dict, log_dir: Path):
        self.name = name
        self.argv = argv
        self.root = root
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        self._out = bytearray()
        self._cond = threading.Condition()
        master, slave = os.openpty()
        _make_raw(slave)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                argv, cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=err, start_new_session=True
            )
        os.close(slave)
        self._master = master
        self._pump = threading.Thread(target=self._read_output, name=f"agent-{name}-stdout", daemon=True)
        self._pump.start()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _read_output(self) -> None:
        with open(self.stdout_path, "wb") as log:
            while True:
                try:
                    chunk = os.read(self._master, 65536)
                except OSError:  # EIO once every holder of the terminal has gone
                    break
                if not chunk:
                    break
                log.write(chunk)
                log.flush()
                with self._cond:
                    self._out += chunk
                    self._cond.notify_all()
        os.close(self._master)
        with self._cond:
            self._cond.notify_all()

    def output(self) -> str:
        with self._cond:
            return self._out.decode("utf-8", errors="replace")

    def stderr(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def mark(self) -> int:
        """Current length of the output; pass as `since` to look only past it."""
        with self._cond:
            return len(self._out)

    def wait_for_output(self, text: str, timeout: float = 10.0, since: int = 0) -> int:
        """Wait until `text` appears in the output after offset `since`;
        returns the offset just past it. Fails the test on timeout or when
        the agent exits first."""
        needle = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                pos = self._out.find(needle, since)
                if pos >= 0:
                    return pos + len(needle)
                if not self._pump.is_alive():
                    pytest.fail(f"agent {self.name} exited ({self.proc.poll()}) before printing {text!r}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    pytest.fail(f"agent {self.name} did not print {text!r} within {timeout} s")
                self._cond.wait(min(remaining, 0.5))

    def count(self, text: str, since: int = 0) -> int:
        with self._cond:
            return self._out.count(text.encode("utf-8"), since)

    def signal(self, sig: int) -> None:
        self.proc.send_signal(sig)

    def wait_exit(self, timeout: float = 10.0) -> int:
        return self.proc.wait(timeout)

    def stop(self) -> None:
        """Kill the agent and everything it started (its own process group)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self._pump.join(5)


def _make_raw(fd: int) -> None:
    # No output processing: the file gets the agent's bytes exactly ("\n", not "\r\n").
    import termios
    import tty

    tty.setraw(fd, termios.TCSANOW)


@pytest.fixture
def agent_factory(request, device_root, tmp_path):
    """agent_factory(url, mac=DEFAULT_MAC, ca=None, root=None, env=None, args=None) -> Agent.

    Starts `tarq-agent <url> <mac>` with TARQ_ROOT and the working directory
    set to the device root (the test's device_root unless `root` is given)
    and, when `ca` is a path, SSL_CERT_FILE=ca. `args` replaces the two
    arguments (for command-line tests). Skips the test when the binary is
    missing. Every agent is killed at teardown, and a failing test shows
    the output of each."""
    binary = agent_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"agent binary {binary} not built")
    agents: list[Agent] = []
    request.node._tarq_agents = agents

    def start(url: str | None = None, mac: str = DEFAULT_MAC, *, ca: Path | None = None, root: Path | None = None,
              env: dict | None = None, args: list[str] | None = None) -> Agent:
        root = root or device_root
        full_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        full_env["TARQ_ROOT"] = str(root)
        if ca is not None:
            full_env["SSL_CERT_FILE"] = str(ca)
        full_env.update(env or {})
        argv = [str(binary), *(args if args is not None else [url, mac])]
        agent = Agent(f"agent{len(agents) + 1}", argv, root, full_env, tmp_path)
        agents.append(agent)
        return agent

    yield start
    for agent in agents:
        agent.stop()
    # Under a sanitizer build (TARQ_AGENT) a report does not always end the
    # agent (TSan goes on after a race): any report fails the test.
    reports = [(agent.name, agent.stderr()) for agent in agents]
    found = [(name, text) for name, text in reports if any(mark in text for mark in SANITIZER_MARKS)]
    if found:
        pytest.fail("sanitizer report from " + ", ".join(name for name, _ in found) + ":\n" +
                    "\n".join(text for _, text in found), pytrace=False)


@pytest.fixture
def agent(agent_factory, devcloud) -> Agent:
    """The agent connected to the test's plain `devcloud` as DEFAULT_MAC."""
    started = agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    return started

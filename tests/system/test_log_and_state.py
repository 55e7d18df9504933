"""The agent's log (TARQ_LOG_LEVEL, a UTC time stamp on every line,
TARQ_LOG_SYSLOG) and `tarq-agent --status` with its state file."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, Agent, agent_binary, set_fault
from wire import PROTOCOL_TIMEOUT, rpc_text, start_on_raw

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
FRAME_HEADER = re.compile(rf"{STAMP} (Received text frame: \d+|Sending text frame:)")


def connect_drop_and_fail(agent, devcloud, port_url: str) -> None:
    """One request answered, a close by the service and a failed attempt:
    lines of every level."""
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    devcloud.call(DEFAULT_MAC, "dxGetAbout")
    since = agent.mark()
    devcloud.stop()
    agent.wait_for_output(f"Cannot connect to {port_url}: connection refused\n", since=since,
                          timeout=PROTOCOL_TIMEOUT + 5)


@pytest.mark.parametrize("level, present, absent", [
    ("frames", ["Received text frame", "Sending text frame", "ACK close.", "Connected to", "Cannot connect"], []),
    ("info", ["Connected to", "closed by the service", "Cannot connect"], ["text frame", "ACK "]),
    ("warn", ["Cannot connect"], ["text frame", "ACK ", "Connected to", "Connecting to", "closed by"]),
])
def test_the_log_level_picks_the_lines(level, present, absent, devcloud, agent_factory):
    agent = agent_factory(devcloud.url, env={"TARQ_LOG_LEVEL": level})
    connect_drop_and_fail(agent, devcloud, devcloud.url)
    out = agent.output()
    for text in present:
        assert text in out, f"{text!r} missing at {level}"
    for text in absent:
        assert text not in out, f"{text!r} printed at {level}"


def test_an_unknown_log_level_is_named_and_everything_is_logged(devcloud, agent_factory):
    agent = agent_factory(devcloud.url, env={"TARQ_LOG_LEVEL": "verbose"})
    agent.wait_for_output("TARQ_LOG_LEVEL=verbose is not frames, info or warn: logging everything (frames)\n")
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    devcloud.call(DEFAULT_MAC, "dxGetAbout")
    agent.wait_for_output("Sending text frame:\n")


def every_line_is_stamped(out: str) -> None:
    lines = out.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        assert re.match(rf"{STAMP} \S", line), f"line without a time stamp: {line!r}"
        # A frame's copy follows its header line unchanged.
        i += 2 if FRAME_HEADER.fullmatch(line) else 1


def test_every_line_carries_a_time_stamp(devcloud, agent_factory, tmp_path):
    # An unusable URL on the command line: "Unusable server URL", then the
    # stored server (none) is looked for again. A device root of its own:
    # one agent runs on a root.
    other_root = tmp_path / "other-root"
    other_root.mkdir()
    unusable = agent_factory("http://nowhere/", root=other_root, env={"TARQ_LOG_LEVEL": "frames"})
    unusable.wait_for_output("Unusable server URL: http://nowhere/\n")

    agent = agent_factory(devcloud.url)
    connect_drop_and_fail(agent, devcloud, devcloud.url)
    agent.signal(signal.SIGTERM)
    agent.wait_for_output("Stopping on SIGTERM\n")
    assert agent.wait_exit() == 0
    out = agent.output()
    assert "ACK close." in out and "Received text frame" in out
    every_line_is_stamped(out)
    every_line_is_stamped(unusable.output())


def test_tls_failure_lines_are_stamped(rawserver_factory, agent_factory, certs):
    server = rawserver_factory(tls=certs.expired)
    agent = agent_factory(server.url, ca=certs.ca)
    agent.wait_for_output("TLS certificate verification failed: certificate has expired\n")
    assert "TLS handshake with 127.0.0.1 failed" in agent.output()
    every_line_is_stamped(agent.output())


# -- texts from outside ----------------------------------------------------------------
FORGED = "2027-01-01T00:00:00Z Connected to ws://attacker.example/"


def forged_method(agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    conn.send_text(rpc_text(f"dxFoo\n{FORGED}\x1b[2J", "1"))
    return agent, f"Command handler not yet implemented for: dxFoo\\n{FORGED}\\x1b[2J\n"


def forged_frame(agent_factory, rawserver):
    # Printed before it is parsed, so no JSON escapes protect it.
    agent, conn = start_on_raw(agent_factory, rawserver)
    conn.send_text(f"junk\r\n{FORGED}")
    return agent, f"junk\\r\\n{FORGED}\n"


def forged_reply(agent_factory, rawserver):
    agent = agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.read_request()
    # The reply's line ends at its first line break; a terminal's escapes remain.
    conn.send(b"HTTP/1.1 404 \x1b]0;owned\x07\x1b[2J\r\nContent-Length: 0\r\n\r\n")
    return agent, 'bad handshake reply: "HTTP/1.1 404 \\x1b]0;owned\\x07\\x1b[2J"\n'


@pytest.mark.parametrize("send", [forged_method, forged_frame, forged_reply])
def test_outside_text_cannot_start_a_line_of_its_own(send, agent_factory, rawserver):
    agent, escaped = send(agent_factory, rawserver)
    agent.wait_for_output(escaped)
    lines = agent.output().splitlines()
    assert not any(line.startswith(FORGED[:20]) for line in lines), lines
    assert "\x1b" not in agent.output()
    every_line_is_stamped(agent.output())


# -- syslog --------------------------------------------------------------------------
def test_syslog_gets_the_lines_with_facility_daemon_and_their_level(tmp_path, device_root, devcloud):
    """The agent runs in a private mount namespace whose /dev/log is this
    test's datagram socket; the host's syslog is never touched."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here")
    binary = agent_binary()
    if not binary.exists():
        pytest.skip(f"agent binary {binary} not built")
    sock_path = tmp_path / "log.sock"
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(str(sock_path))
    receiver.settimeout(1)
    dev = tmp_path / "dev"
    dev.mkdir()
    script = (f"set -e; mount -t tmpfs tarq-test-dev {dev}; touch {dev}/null; mount --bind /dev/null {dev}/null; "
              f"ln -s {sock_path} {dev}/log; mount --move {dev} /dev; exec \"$@\"")
    env = {"TARQ_ROOT": str(device_root), "TARQ_LOG_SYSLOG": "1", "TARQ_LOG_LEVEL": "info", "PATH": "/usr/bin:/bin"}
    agent = Agent("agent-syslog", ["unshare", "-m", "sh", "-c", script, "sh", str(binary), devcloud.url, DEFAULT_MAC],
                  device_root, env, tmp_path)
    try:
        devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
        devcloud.call(DEFAULT_MAC, f"dxFoo\n{FORGED}")
        devcloud.stop()
        datagrams = []
        deadline = time.monotonic() + PROTOCOL_TIMEOUT + 5
        while time.monotonic() < deadline and not any("Cannot connect" in d for d in datagrams):
            try:
                datagrams.append(receiver.recv(65536).decode())
            except socket.timeout:
                pass
        # daemon is facility 3: <8*3 + severity>; info 6, warning 4.
        pattern = re.compile(r"<(\d+)>.*? tarq-agent\[(\d+)\]: (.*)", re.S)
        parsed = [pattern.fullmatch(d) for d in datagrams]
        assert all(parsed), datagrams
        messages = {m.group(3): int(m.group(1)) for m in parsed}
        assert messages[f"Connected to {devcloud.url}"] == 8 * 3 + 6
        assert messages[f"Cannot connect to {devcloud.url}: connection refused"] == 8 * 3 + 4
        assert messages[f"Command handler not yet implemented for: dxFoo\\n{FORGED}"] == 8 * 3 + 4
        assert {int(m.group(2)) for m in parsed} == {agent.pid}
        assert not any("text frame" in d for d in datagrams)
        # The lines went to syslog instead of standard output.
        assert "Connected to" not in agent.output()
    finally:
        agent.stop()
        receiver.close()


# -- --status --------------------------------------------------------------------------
def status(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(agent_binary()), "--status"], env={"TARQ_ROOT": str(root)}, capture_output=True,
                          text=True, timeout=10)


def wait_for_status(root: Path, code: int, text: str = "", timeout: float = 15) -> str:
    """Waits until --status exits with code and prints text (the agent
    rewrites its state file within a second of an event)."""
    deadline = time.monotonic() + timeout
    while True:
        done = status(root)
        if done.returncode == code and text in done.stdout:
            return done.stdout
        if time.monotonic() > deadline:
            pytest.fail(f"--status never gave {code} with {text!r}: {done.returncode} {done.stdout!r}")
        time.sleep(0.2)


def field(out: str, name: str) -> str:
    return re.search(rf"^{name}: (.*)$", out, re.M).group(1)


def test_status_across_connect_drop_and_stop(devcloud_factory, agent_factory, device_root, free_port):
    if not agent_binary().exists():
        pytest.skip("agent binary not built")
    done = status(device_root)
    assert (done.returncode, done.stdout) == (4, "tarq-agent is not running (no state file)\n")

    port = free_port()
    cloud = devcloud_factory(port=port)
    agent = agent_factory(cloud.url)
    cloud.wait_for_device(DEFAULT_MAC, timeout=20)
    out = wait_for_status(device_root, 0, "event notifications: running")
    assert field(out, "server") == cloud.url
    assert field(out, "pid") == str(agent.pid)
    assert field(out, "last failure") == "none"
    assert field(out, "status updates") == "running"
    cloud.call(DEFAULT_MAC, "dxGetAbout")
    wait_for_status(device_root, 0, "requests answered: 1\n")

    cloud.stop()
    out = wait_for_status(device_root, 3, "connection refused")
    assert field(out, "connected") == "no"
    assert re.fullmatch(rf"{STAMP} Cannot connect to {re.escape(cloud.url)}: connection refused",
                        field(out, "last failure"))
    assert field(out, "reconnects") == "1 (closed by the service 1, closed by the agent 0, server change 0)"

    again = devcloud_factory(port=port)
    again.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT + 10)
    wait_for_status(device_root, 0)

    agent.signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    done = status(device_root)
    assert done.returncode == 4
    assert done.stdout == f"tarq-agent is not running (pid {agent.pid}, which wrote the state file, has ended)\n"


def test_a_state_file_of_a_killed_agent_means_no_agent(devcloud, agent_factory, device_root):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    wait_for_status(device_root, 0)
    agent.stop()  # SIGKILL: the file stays, naming a pid that has ended
    assert (device_root / "tmp" / "state.tarq").exists()
    assert status(device_root).returncode == 4


def test_a_stopped_status_thread_shows_in_the_log_and_the_state(devcloud, agent_factory, device_root):
    """A platform fault stops the status updates and its removal resumes them:
    both lines at info, and --status says so meanwhile."""
    agent = agent_factory(devcloud.url, env={"TARQ_LOG_LEVEL": "info"})
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    devcloud.call(DEFAULT_MAC, "dxSetStatusUpdateFrequency", {"frequency": 5})
    wait_for_status(device_root, 0, "status updates: running")
    set_fault(device_root, {"sal_sys_tarq_config_get": 5})
    agent.wait_for_output("Status updates stopped: a platform call failed (5); trying again.\n", timeout=20)
    wait_for_status(device_root, 0, "status updates: stopped (a platform call fails; retrying)")
    set_fault(device_root, {})
    agent.wait_for_output("Status updates resumed.\n", timeout=20)
    wait_for_status(device_root, 0, "status updates: running")
    every_line_is_stamped(agent.output())


def plant_pid(pid: str, start: str | None):
    def plant(path: Path) -> None:
        path.write_text("connected: yes\nserver: ws://planted.example/\n" f"pid: {pid}\n"
                        + (f"process start: {start}\n" if start is not None else ""))
    return plant


def plant_big(path: Path) -> None:
    with path.open("wb") as out:
        out.truncate(20 * 1024 * 1024)


def init_start() -> str:
    return Path("/proc/1/stat").read_text().rsplit(")", 1)[1].split()[19]


@pytest.mark.parametrize("plant, why", [
    (plant_pid("1", None), "the state file names no process start"),
    (plant_pid("1", "0"), "the state file names no process start"),
    (plant_pid("4294967297", "1"), 'the state file\'s pid "4294967297" is no process number'),
    (lambda path: os.mkfifo(path), "the state file is not a regular file"),
    (plant_big, "the state file holds 20971520 bytes, more than the agent writes"),
    (lambda path: path.symlink_to("/dev/zero"), "the state file is a symbolic link"),
    (lambda path: (plant_pid("1", init_start())(path), os.chown(path, 65534, 65534)),
     "the state file belongs to user 65534, pid 1 to user 0"),
], ids=["pid 1", "process start 0", "pid past 32 bits", "FIFO", "20 MB", "link to /dev/zero", "another user's"])
def test_status_believes_no_planted_state_file(plant, why, device_root):
    if not agent_binary().exists():
        pytest.skip("agent binary not built")
    (device_root / "tmp").mkdir(exist_ok=True)
    plant(device_root / "tmp" / "state.tarq")
    done = status(device_root)
    assert (done.returncode, done.stdout) == (4, f"tarq-agent is not running ({why})\n")


def test_status_says_since_when_the_state_is_stale(devcloud, agent_factory, device_root):
    """A directory where the agent writes its next state file makes every
    write fail: the file says since when it is stale, and each run of
    failures after a success warns again."""
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    wait_for_status(device_root, 0, "event notifications: running")
    blocker = device_root / "tmp" / "state.tarq.part"
    warning = f"Cannot write the state file {device_root / 'tmp' / 'state.tarq'}: Is a directory\n"
    for run in (1, 2):
        blocker.mkdir()
        (blocker / "keep").touch()
        devcloud.call(DEFAULT_MAC, "dxGetAbout")
        agent.wait_for_output(warning)
        out = wait_for_status(device_root, 0, "stale since: ")
        assert re.fullmatch(rf"{STAMP} \(cannot write it: Is a directory\)", field(out, "stale since"))
        devcloud.call(DEFAULT_MAC, "dxGetAbout")
        time.sleep(1.5)
        assert agent.count(warning) == run
        (blocker / "keep").unlink()
        blocker.rmdir()
        devcloud.call(DEFAULT_MAC, "dxGetAbout")
        out = wait_for_status(device_root, 0, f"requests answered: {3 * run}\n")
        assert "stale since" not in out

"""The demo end to end, as a person runs it: the tour against the real agent
and a clean end, and --keep serving the command-line client until Ctrl-C."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, REPO, agent_binary

DEMO = REPO / "tools" / "demo.py"


def gone(pid: int) -> bool:
    return not Path(f"/proc/{pid}").exists()


class Demo:
    """tools/demo.py as a child process; stopped through its own clean-up
    (SIGTERM) if a test ends early, and its agent killed if even that fails."""

    def __init__(self, env: dict, cwd: Path, *args: str):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(DEMO), *args], env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.seen = ""

    @property
    def agent_pid(self) -> int | None:
        match = re.search(r"\(pid (\d+)\)", self.seen)
        return int(match.group(1)) if match else None

    def read_until(self, marker: str, timeout: float = 60) -> str:
        deadline = time.monotonic() + timeout
        while marker not in self.seen:
            assert time.monotonic() < deadline, f"no {marker!r} in:\n{self.seen}"
            line = self.proc.stdout.readline()
            assert line, f"the demo ended early:\n{self.seen}"
            self.seen += line
        return self.seen

    def finish(self, timeout: float = 120) -> tuple[int, str]:
        rest, _ = self.proc.communicate(timeout=timeout)
        self.seen += rest
        return self.proc.returncode, self.seen

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        pid = self.agent_pid
        if pid is not None and not gone(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def demo_env(tmp_path) -> dict:
    binary = agent_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"agent binary {binary} not built")
    # TMPDIR puts the demo's temporary device root where the test can see it.
    return {**os.environ, "TARQ_AGENT": str(binary), "TMPDIR": str(tmp_path)}


@pytest.fixture
def demo(demo_env, tmp_path):
    """demo(*args) -> a running Demo, stopped at teardown whatever happened."""
    started: list[Demo] = []

    def start(*args: str) -> Demo:
        started.append(Demo(demo_env, tmp_path, *args))
        return started[-1]

    yield start
    for session in started:
        session.stop()


def test_tour_shows_the_answers_and_cleans_up(demo, tmp_path):
    session = demo()
    status, out = session.finish()
    assert status == 0, out
    for text in ("The agent is connected.", "1. Who the switch is", '"model": "XG-7716-PS-16-PE"',
                 '"frequency": 5', '"ports by role": {"ACCESS": [3, 4], "TRUNK": [17]}', "Tour complete.",
                 "%FW-5-WRITE:Firmware image 1.0.4.2 written to partition 0", '"firmware": "1.0.4.2"',
                 "Cannot connect to ws://127.0.0.1:", ": the uplink port 17 is disabled", "Rolled back 1 configuration change",
                 '"linkSpeed": "AUTO"'):
        assert text in out
    assert "-32601" not in out and "Traceback" not in out
    assert "hidden here" in out  # the administrator password is not shown
    assert gone(session.agent_pid)
    assert list(tmp_path.glob("tarq-demo-*")) == []


def test_keep_serves_the_client_until_ctrl_c(demo, demo_env):
    session = demo("--keep")
    out = session.read_until("metrics at /metrics): http")
    console = re.search(r"metrics at /metrics\): (http://127.0.0.1:\d+/)", out).group(1)
    with urllib.request.urlopen(console + "metrics", timeout=10) as scrape:
        text = scrape.read()
        assert b"tarq_devcloud_devices_connected 1.0" in text
        # Counted from the service's start, though the console opened after the tour.
        assert re.search(rb'tarq_devcloud_request_round_trip_seconds_count\{method="swxGetVlanSettings"\} [1-9]', text)
    port = re.search(r"TARQ_DEVCLOUD_CONTROL_PORT=(\d+)", out).group(1)
    root = Path(re.search(r"Device root +(\S+)", out).group(1))
    assert (root / "sim" / "state.json").is_file()

    client = subprocess.run(["/usr/bin/python3", "-m", "tools.devcloud", "call", DEFAULT_MAC, "dxGetAbout", "--json"],
                            env={**demo_env, "TARQ_DEVCLOUD_CONTROL_PORT": port}, cwd=REPO,
                            capture_output=True, text=True, timeout=30)
    assert client.returncode == 0, client.stderr
    assert json.loads(client.stdout)["answer"]["result"]["deviceId"] == DEFAULT_MAC

    session.proc.send_signal(signal.SIGINT)
    status, out = session.finish(30)
    assert status == 0, out
    assert "Stopped." in out
    assert gone(session.agent_pid)
    assert root.is_dir()  # kept for a look afterwards


def test_the_switch_connects_with_its_device_certificate(demo):
    session = demo("--device-certificate")
    out = session.read_until("The agent is connected.")
    assert re.search(r"agents connect to wss://127\.0\.0\.1:\d+/", out), out
    assert f"(CN={DEFAULT_MAC}); the service requires it" in out

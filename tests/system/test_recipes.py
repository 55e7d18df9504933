"""The recipes of the docs, run as they are written: the lines of a marked
shell block (```sh recipe-NAME) run one by one from the checkout, those
ending in '&' in the background, with only the paths and ports the doc
names swapped for the test's own, so parallel runs do not collide."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO, agent_binary


def recipe(doc: str, name: str) -> list[str]:
    text = (REPO / "docs" / doc).read_text()
    block = re.search(rf"^```sh recipe-{name}\n(.*?)^```$", text, re.S | re.M)
    assert block, f"docs/{doc} has no recipe-{name} block"
    return [line for line in block.group(1).splitlines() if line.strip() and not line.startswith("#")]


class RecipeRun:
    """Runs recipe lines through bash; background ones are stopped at close()."""

    def __init__(self, swaps: dict[str, str], tmp: Path):
        self.swaps = swaps
        self.tmp = tmp
        self.background: list[subprocess.Popen] = []
        self.env = {**os.environ, "PYTHONPATH": str(REPO)}
        self.env.pop("SSL_CERT_FILE", None)

    def _swapped(self, line: str) -> str:
        for old, new in self.swaps.items():
            line = line.replace(old, new)
        return line

    def run(self, line: str, *, check: bool = True) -> subprocess.CompletedProcess:
        line = self._swapped(line)
        if line.endswith("&"):
            n = len(self.background)
            out = open(self.tmp / f"background{n}.log", "wb")
            # In a session of its own, so that close() stops bash and what it started.
            self.background.append(subprocess.Popen(["bash", "-c", line[:-1].strip()], cwd=REPO, env=self.env,
                                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True))
            out.close()
            return subprocess.CompletedProcess(line, 0)
        return subprocess.run(["bash", "-c", line], cwd=REPO, env=self.env, capture_output=True, text=True,
                              check=check, timeout=120)

    def until(self, line: str, wanted: str, timeout: float = 60) -> str:
        """Runs line again until its output holds wanted; the last output."""
        deadline = time.monotonic() + timeout
        while True:
            done = self.run(line, check=False)
            if wanted in done.stdout or time.monotonic() > deadline:
                return done.stdout + done.stderr
            time.sleep(0.5)

    def logs(self) -> str:
        return "\n".join((self.tmp / f"background{n}.log").read_text(errors="replace")
                         for n in range(len(self.background)))

    def close(self) -> None:
        for p in reversed(self.background):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.background:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def test_wss_recipe(tmp_path, free_port):
    lines = recipe("recipes.md", "wss")
    assert len(lines) == 4
    run = RecipeRun({"/tmp/tarq-certs": str(tmp_path / "certs"), "/tmp/sw1": str(tmp_path / "sw1"),
                     "8443": str(free_port()), "8444": str(free_port()),
                     "build/tarq-agent": str(agent_binary())}, tmp_path)
    try:
        for line in lines[:3]:
            run.run(line)
        listed = run.until(lines[3], "AA:BB:CC:DD:EE:01")
        assert "AA:BB:CC:DD:EE:01" in listed, listed + run.logs()
    finally:
        run.close()


def test_wss_with_a_device_certificate_recipe(tmp_path, free_port):
    lines = recipe("recipes.md", "wss-device")
    assert len(lines) == 7
    run = RecipeRun({"/tmp/tarq-pki": str(tmp_path / "pki"), "/tmp/sw2": str(tmp_path / "sw2"),
                     "8445": str(free_port()), "8446": str(free_port()),
                     "build/tarq-agent": str(agent_binary())}, tmp_path)
    try:
        for line in lines[:5]:
            run.run(line)
        listed = run.until(lines[5], "AA:BB:CC:DD:EE:02")
        assert "AA:BB:CC:DD:EE:02" in listed, listed + run.logs()
        status = run.until(lines[6], "device certificate: CN=AA:BB:CC:DD:EE:02, ")
        assert "days left (until " in status, status + run.logs()
    finally:
        run.close()


def partitions(root: Path) -> list[str]:
    state = root / "sim" / "state.json"
    # Until the switch first writes its state, the file holds only what the
    # recipe's fwimage commands put there (no partitions yet).
    if not state.exists():
        return []
    return [p["version"] for p in json.loads(state.read_text()).get("firmware", {}).get("partitions", [])]


def wait_for(condition, timeout: float = 60) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def test_firmware_recipe(tmp_path, free_port):
    if not Path("/usr/sbin/in.tftpd").exists():
        pytest.skip("tftpd-hpa is not installed (scripts/deps.sh installs it)")
    lines = recipe("recipes.md", "firmware")
    assert len(lines) == 12
    root = tmp_path / "sw1"
    run = RecipeRun({"/tmp/fw": str(tmp_path / "fw"), "/tmp/sw1": str(root), "8000": str(free_port()),
                     "6969": str(free_port()), "8765": str(free_port()), "8766": str(free_port()),
                     "build/tarq-agent": str(agent_binary())}, tmp_path)
    try:
        for line in lines[:10]:
            run.run(line)
        log = root / "var" / "log" / "ram.log"
        for restarts, (line, version) in enumerate(((lines[10], "1.0.4.2"), (lines[11], "1.0.4.3")), 1):
            answered = run.until(line, '"result"')
            assert '"result"' in answered, answered + run.logs()
            assert wait_for(lambda: partitions(root) == [version, version]), (partitions(root), run.logs())
            assert wait_for(lambda: log.read_text(errors="replace").count("%SYS-5-RESTART") == restarts)
    finally:
        run.close()


def test_upnp_recipe(tmp_path, free_port):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    for tool in ("ip", "nft", "miniupnpd"):
        if not shutil.which(tool) and not Path(f"/usr/sbin/{tool}").exists():
            pytest.skip(f"{tool} is not installed (scripts/deps.sh installs it)")
    lines = recipe("recipes.md", "upnp")
    assert len(lines) == 5
    prefix = f"rcp{os.getpid() % 100000}"
    lab = tmp_path / "lab"
    run = RecipeRun({"/tmp/upnp-lab": str(lab), "/tmp/sw1": str(tmp_path / "sw1"),
                     "up /": f"up --prefix {prefix} /", "tarq-gw": f"{prefix}-gw", "tarq-lan": f"{prefix}-lan",
                     "build/tarq-agent": str(agent_binary())}, tmp_path)
    try:
        run.run(lines[0])
        for line in lines[1:3]:
            run.run(line)
        answered = run.until(lines[3], '"ipAddress"')
        assert '"ipAddress": "1.2.3.4"' in answered, answered + run.logs()
        assert re.search(r'"port": "(49\d{3}|5\d{4}|6\d{4})"', answered), answered
    finally:
        run.close()
        down = run.run(lines[4], check=False)
    assert down.returncode == 0, down.stderr
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert prefix not in listed

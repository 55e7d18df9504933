"""The agent fixture, run against a stand-in program in place of tarq-agent,
so that its promises hold before the real agent exists: argument order,
device root as TARQ_ROOT and working directory, SSL_CERT_FILE on request,
output captured line by line, a clean skip when the binary is missing, the
agent's output shown when a test fails, and the process killed at the end."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import REPO

STAND_IN = """\
#!/usr/bin/python3
import os, sys, time
# Plain print: stdout is line-buffered only when it is a terminal.
print("args=" + " ".join(sys.argv[1:]))
print("root=" + os.environ.get("TARQ_ROOT", "") + " cwd=" + os.getcwd())
print("ca=" + os.environ.get("SSL_CERT_FILE", "(none)"))
print("Sending text frame:")
print('{"jsonrpc":"2.0"}')
time.sleep(float(os.environ.get("STAND_IN_SLEEP", "300")))
"""


@pytest.fixture
def stand_in(tmp_path, monkeypatch) -> Path:
    path = tmp_path / "stand-in-agent"
    path.write_text(STAND_IN)
    path.chmod(0o755)
    monkeypatch.setenv("TARQ_AGENT", str(path))
    return path


def test_agent_gets_url_mac_root_and_ca(stand_in, request, device_root, certs):
    agent_factory = request.getfixturevalue("agent_factory")
    agent = agent_factory("ws://127.0.0.1:1/", "aa:bb:cc:dd:ee:ff", ca=certs.ca)
    agent.wait_for_output('Sending text frame:\n{"jsonrpc":"2.0"}\n')
    out = agent.output()
    assert "args=ws://127.0.0.1:1/ aa:bb:cc:dd:ee:ff\n" in out
    assert f"root={device_root} cwd={device_root}\n" in out
    assert f"ca={certs.ca}\n" in out
    assert "\r" not in out
    assert agent.stdout_path.read_text() == out

    plain = agent_factory("ws://127.0.0.1:1/")
    plain.wait_for_output("ca=(none)")
    assert plain.count("args=") == 1

    agent.stop()
    assert agent.proc.poll() is not None


def test_wait_for_output_looks_past_a_mark_and_fails_on_exit(stand_in, request, monkeypatch):
    monkeypatch.setenv("STAND_IN_SLEEP", "0")
    agent = request.getfixturevalue("agent_factory")("ws://127.0.0.1:1/")
    end = agent.wait_for_output("args=")
    with pytest.raises(pytest.fail.Exception, match="exited"):
        agent.wait_for_output("args=", timeout=10, since=end)
    assert agent.wait_exit() == 0


def test_missing_binary_skips(tmp_path, monkeypatch, request):
    monkeypatch.setenv("TARQ_AGENT", str(tmp_path / "no-such-agent"))
    with pytest.raises(pytest.skip.Exception):
        request.getfixturevalue("agent_factory")


def test_failing_test_shows_the_agent_output(stand_in, tmp_path):
    test_file = tmp_path / "test_fails.py"
    test_file.write_text(textwrap.dedent("""
        def test_fails(agent_factory):
            agent = agent_factory("ws://127.0.0.1:1/", "de:ad:be:ef:00:01")
            agent.wait_for_output("ca=")
            assert False, "on purpose"
    """))
    here = Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here), str(REPO)]))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", "-q", str(test_file)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 1, run.stdout + run.stderr
    assert "agent agent1 output" in run.stdout
    assert "args=ws://127.0.0.1:1/ de:ad:be:ef:00:01" in run.stdout

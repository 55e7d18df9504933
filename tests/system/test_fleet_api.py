"""The fleet's Python API as a cloud team uses it: the example test, copied
out of the repository and run there with only PYTHONPATH pointing back."""

import os
import shutil
import subprocess

from conftest import REPO, agent_binary
import pytest

EXAMPLE = REPO / "tools" / "fleet" / "examples" / "test_fleet_example.py"


def test_the_example_runs_outside_the_repository(tmp_path):
    if not os.access(agent_binary(), os.X_OK):
        pytest.skip(f"agent binary {agent_binary()} not built")
    shutil.copy(EXAMPLE, tmp_path / EXAMPLE.name)
    env = {**os.environ, "PYTHONPATH": str(REPO), "TARQ_AGENT": str(agent_binary())}
    done = subprocess.run(["/usr/bin/python3", "-m", "pytest", EXAMPLE.name, "-q", "-p", "no:cacheprovider"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout

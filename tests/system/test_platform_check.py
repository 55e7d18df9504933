"""tarq-platform-check, the platform conformance kit, against the simulated
switch: it passes a sound platform, changes nothing unless told to write,
restores what it writes, and catches the faults a firmware could have (a
record larger than the agent's, a swapped code, a setting not kept), planted
through the simulator's faults file."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import REPO

KIT = Path(os.environ.get("TARQ_PLATFORM_CHECK") or REPO / "build" / "tarq-platform-check")


def run_kit(root: Path, *args: str) -> subprocess.CompletedProcess:
    if not os.access(KIT, os.X_OK):
        pytest.skip(f"{KIT} not built")
    env = {**os.environ, "TARQ_ROOT": str(root)}
    return subprocess.run([str(KIT), *args], env=env, capture_output=True, text=True, timeout=120)


def lines(done: subprocess.CompletedProcess, kind: str) -> list[str]:
    return [line for line in done.stdout.splitlines() if line.startswith(kind)]


def journal(root: Path) -> list[dict]:
    return [json.loads(line) for line in (root / "sim" / "calls.jsonl").read_text().splitlines()]


def test_sound_platform_passes_and_read_only_sets_nothing(device_root):
    done = run_kit(device_root)
    assert done.returncode == 0, done.stdout
    assert lines(done, "FAIL") == []
    assert "ok   sal_sys_time_get" in done.stdout.splitlines()
    assert "skip sal_sys_time_set: a setting (run with --write)" in done.stdout.splitlines()
    made = {entry["call"] for entry in journal(device_root)}
    assert not {call for call in made if call.endswith("_set") or "create" in call or "destroy" in call}


def test_write_round_trips_restore_the_switch(device_root):
    run_kit(device_root)
    before = json.loads((device_root / "sim" / "state.json").read_text())
    done = run_kit(device_root, "--write")
    assert done.returncode == 0, done.stdout
    assert "ok   sal_sys_time_set" in done.stdout.splitlines()
    assert "ok   sal_trunk_staticMember_set" in done.stdout.splitlines()
    assert json.loads((device_root / "sim" / "state.json").read_text()) == before


@pytest.mark.parametrize("fault, line", [
    ({"size:sal_sys_time_get": 8}, "FAIL sal_sys_time_get: wrote 8 bytes past the 344-byte record"),
    ({"size:sal_sys_tarq_config_get": 4}, "FAIL sal_sys_tarq_config_get: wrote 4 bytes past the 280-byte record"),
    ({"sys_util_namestrcpy": 24},
     "FAIL sys_util_namestrcpy: the name \"guests\": returned 24 (Text is too long); an empty name: returned 24 "
     "(Text is too long), the agent expects 497 (Empty parameter)"),
    ({"sal_trunk_staticMember_set": 24},
     "FAIL sal_trunk_staticMember_set: nine ports in one group: returned 24 (Text is too long), "
     "the agent expects 386 (Too many ports in a link aggregation group (at most 8))"),
    ({"lost:sal_sys_systemName_set": 1},
     "FAIL sal_sys_systemName_set: set \"tarq-check\", read back \"Switch-7716\""),
])
def test_planted_fault_is_caught(device_root, fault, line):
    (device_root / "sim").mkdir()
    (device_root / "sim" / "faults.json").write_text(json.dumps(fault))
    done = run_kit(device_root, "--write")
    assert done.returncode == 1
    assert lines(done, "FAIL") == [line]

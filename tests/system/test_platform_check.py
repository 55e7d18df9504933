"""tarq-platform-check, the platform conformance kit, against the simulated
switch: it passes a sound platform, changes nothing unless told to write,
restores what it writes, and catches the faults a firmware could have (a
record larger than the agent's, a swapped code, a setting not kept), planted
through the simulator's faults file."""

from __future__ import annotations

import functools
import http.server
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import REPO
from tools import fwimage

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
    assert any(line.startswith("ok   sal_sys_time_set: set ") for line in done.stdout.splitlines())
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


# The lab bench of the simulated switch: port 12 has no peer (no link), group
# 3 is free; port 1 carries the uplink; "monitor" (slot 2) is an account
# other than the administrator's.
BENCH = ("--lab", "12", "3")
ACCOUNT = ("--account", "monitor")
# The calls only the lab mode makes.
LAB_CALLS = {"sal_sys_localUser_addByIndex", "sal_l2_static_macEntry_del",
             "sal_wget_fwImage_download", "sal_sys_fwImageSaveMem_gen", "sal_sys_fwImageLock_give",
             "sal_sys_fwImage_write", "sal_sys_backupConfig_sync", "sal_sys_sysinfoVar_set",
             "sal_l2_macEntry_clear", "sal_trunk_group_del", "sal_lacp_activeMode_set",
             "sal_vlan_portAdminVlanMembership_set", "sal_vlan_portTrunkAllowedVlan_set",
             "sal_poe_port_pse_enable_set", "sal_poe_power_th_type_config_set",
             "sal_poe_port_classification_type_config_set", "sal_poe_port_maxpower_config_set",
             "sal_poe_port_reset_set"}


@pytest.fixture(scope="module")
def image_url(tmp_path_factory):
    """An HTTP server on loopback serving a valid firmware image."""
    d = tmp_path_factory.mktemp("fw")
    fwimage.generate_key(d / "fw.key")
    (d / "fw.bin").write_bytes(fwimage.build_image(d / "fw.key", "1.0.4.2", fwimage.payload_of(64 * 1024)))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(d))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/fw.bin"
    server.shutdown()
    server.server_close()


def lab_run(root: Path, url: str) -> subprocess.CompletedProcess:
    return run_kit(root, *BENCH, "--firmware", url, "/tmp/tarq-check.bix", *ACCOUNT)


def without_marks(state: dict) -> dict:
    """The state without what a run leaves by its nature: the moments of the
    power cycle and the address clear, the custom-mode memberships the
    switch gave the bench port when it entered custom mode (not in effect in
    its own mode), and the stored form of the scratch account's restored
    password (the same password under a fresh nonce)."""
    state = json.loads(json.dumps(state))
    state.pop("macFlush", None)
    for user in state["security"]["users"]:
        if user["name"] == "monitor":
            user.pop("crypt")
    port = state["ports"][11]
    port["poe"].pop("cycleAt", None)
    port.pop("custom", None)
    return state


def test_lab_mode_makes_every_call_on_the_bench_and_restores_it(device_root, image_url):
    run_kit(device_root)
    before = json.loads((device_root / "sim" / "state.json").read_text())
    done = lab_run(device_root, image_url)
    assert done.returncode == 0, done.stdout
    ok = {line.split()[1].rstrip(":") for line in lines(done, "ok   ")}
    assert LAB_CALLS <= ok, sorted(LAB_CALLS - ok)
    # Each line says what was set and what came back.
    assert "ok   sal_poe_port_maxpower_config_set: set 35, read back 35, restored 150" in done.stdout.splitlines()
    assert "ok   sal_lacp_activeMode_set: set {12} LACP, read back {12} LACP" in done.stdout.splitlines()
    assert "ok   sal_sys_fwImage_write: a corrupted image refused for partition 1 with 20002" in done.stdout
    assert "ok   sal_sys_localUser_addByIndex: set a new password for \"monitor\", read back the same; " \
        "the administrator's name refused; restored the old password" in done.stdout.splitlines()
    assert "ok   sal_l2_static_macEntry_del: an address not stored in VLAN 4094 refused with 4, the static " \
        "table unchanged (a stored one is never removed: no call adds it back)" in done.stdout.splitlines()
    assert "sal_tftp_fwImage_download" in {line.split()[1].rstrip(":") for line in lines(done, "skip")}
    after = json.loads((device_root / "sim" / "state.json").read_text())
    assert without_marks(after) == without_marks(before)
    assert not (device_root / "tmp" / "tarq-check.bix").exists()


def test_lab_mode_downloads_over_tftp(device_root, tmp_path, free_port):
    """The other download call, from a real tftpd-hpa on loopback."""
    tftpd = shutil.which("in.tftpd") or "/usr/sbin/in.tftpd"
    if not Path(tftpd).exists():
        pytest.skip("tftpd-hpa is not installed (scripts/deps.sh installs it)")
    fwimage.generate_key(tmp_path / "fw.key")
    image = fwimage.build_image(tmp_path / "fw.key", "1.0.4.2", fwimage.payload_of(64 * 1024))
    (tmp_path / "fw.bin").write_bytes(image)
    port = free_port()
    (device_root / "sim").mkdir()
    (device_root / "sim" / "state.json").write_text(json.dumps({"firmware": {"tftpPort": port}}))
    server = subprocess.Popen([tftpd, "--listen", "--foreground", "--address", f"127.0.0.1:{port}", "--secure",
                               "--user", "root", str(tmp_path)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        done = run_kit(device_root, *BENCH, "--firmware", "tftp://127.0.0.1/fw.bin", "/tmp/tarq-check.bix")
    finally:
        server.terminate()
        server.wait(timeout=5)
    assert done.returncode == 0, done.stdout
    assert f"ok   sal_tftp_fwImage_download: {len(image)} bytes in /tmp/tarq-check.bix" in done.stdout.splitlines()
    assert "skip sal_wget_fwImage_download: the --firmware URL is a tftp:// one" in done.stdout.splitlines()


@pytest.mark.parametrize("args, refusal", [
    (("--lab", "1", "3"), "port 1 has link: the lab mode runs only on an unused port, never on the uplink"),
    (("--lab", "12", "9"), "group 9 is not a group (1..8)"),
    (("--lab", "40", "3"), "port 40 is not a front port (1..18)"),
    (("--lab", "12", "3", "--account", "admin"),
     "account admin is the administrator's: name a scratch account made for the bench"),
    (("--lab", "12", "3", "--account", "nobody"),
     "no account is named nobody (make a scratch account for the bench first)"),
])
def test_lab_mode_refuses_the_uplink_and_bad_names_before_changing_anything(device_root, args, refusal):
    run_kit(device_root)
    (device_root / "sim" / "calls.jsonl").write_text("")
    done = run_kit(device_root, *args)
    assert done.returncode == 2
    assert f"refused: {refusal}" in done.stderr and done.stdout == ""
    made = {entry["call"] for entry in journal(device_root)}
    assert not {call for call in made if call.endswith("_set") or "create" in call or "del" in call}


def test_lab_mode_refuses_a_group_with_members(device_root):
    (device_root / "sim").mkdir()
    (device_root / "sim" / "state.json").write_text(json.dumps({"groups": [{"group": 3, "role": 5, "members": [14]}]}))
    done = run_kit(device_root, *BENCH)
    assert done.returncode == 2 and "refused: group 3 is not free" in done.stderr


# One planted wrong answer in each area only the lab mode reaches.
@pytest.mark.parametrize("fault, line", [
    ({"lost:sal_vlan_portAdminVlanMembership_set": 1},
     "FAIL sal_vlan_portAdminVlanMembership_set: set tagged in VLAN 4094, read back none"),
    ({"lost:sal_lacp_activeMode_set": 1}, "FAIL sal_lacp_activeMode_set: set {12} LACP, read back {}"),
    ({"lost:sal_poe_port_maxpower_config_set": 1}, "FAIL sal_poe_port_maxpower_config_set: set 35, read back 150"),
    ({"sal_l2_macEntry_clear": 9},
     "FAIL sal_l2_macEntry_clear: the scratch VLAN's addresses: returned 9 (VLAN ID out of range (1-4094))"),
    ({"lost:sal_sys_sysinfoVar_set": 1},
     'FAIL sal_sys_sysinfoVar_set: set "2039-07-01 12:00:00", read back "2024-01-05 10:00:00"'),
    ({"sal_sys_backupConfig_sync": 13}, "FAIL sal_sys_backupConfig_sync: returned 13 (File operation failed)"),
    ({"lost:sal_sys_localUser_addByIndex": 1},
     'FAIL sal_sys_localUser_addByIndex: set a new password for "monitor", read back the old one'),
    ({"sal_l2_static_macEntry_del": 9},
     "FAIL sal_l2_static_macEntry_del: an address not stored: returned 9 (VLAN ID out of range (1-4094)), "
     "the agent expects 4 (Entry not found)"),
], ids=["vlan", "aggregation", "poe", "mac", "firmware", "save", "account", "static address"])
def test_lab_mode_catches_a_planted_fault(device_root, image_url, fault, line):
    (device_root / "sim").mkdir()
    (device_root / "sim" / "faults.json").write_text(json.dumps(fault))
    done = lab_run(device_root, image_url)
    assert done.returncode == 1
    assert lines(done, "FAIL") == [line]

"""Changes that must be confirmed, against the real agent and its simulated
site: each kind of change that cuts the switch off its cloud is rolled back
and the switch comes back with the configuration of before; a change that
keeps the cloud is confirmed and stays, and a later drop undoes nothing; a
restart inside the window still rolls back; two changes roll back together;
a request with a bad item changes nothing. The times are shortened to a
3-second confirmation and a 4-second rollback window."""

from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

from conftest import DEFAULT_MAC, agent_binary, edit_state, result
from wire import PROTOCOL_TIMEOUT, RETRY_WINDOW

SHORT = {"TARQ_SIM_CONFIRM_SECONDS": "3", "TARQ_SIM_ROLLBACK_SECONDS": "4"}
# The loss, the window, and the next attempt after the 10-second pause.
BACK_WINDOW = 4 + RETRY_WINDOW


def vlan_of_port(cloud, number: int) -> list:
    """The VLANs a port takes part in, with its role: [(id, included)]."""
    settings = result(cloud.call(DEFAULT_MAC, "swxGetVlanSettings"))["settings"]
    return [(v["id"], m["included"]) for v in settings for m in v["portMembers"]
            if m["number"] == number and m.get("included") != "NONE"]


def snapshot(cloud) -> dict:
    """What the cut-off changes touch, read through the service."""
    return {
        "network": result(cloud.call(DEFAULT_MAC, "dxGetNetworkSettings")),
        "system": result(cloud.call(DEFAULT_MAC, "swxGetSystemSettings")),
        "vlans": result(cloud.call(DEFAULT_MAC, "swxGetVlanSettings"))["settings"],
        "groups": result(cloud.call(DEFAULT_MAC, "swxGetLinkAggregationSettings"))["settings"],
        "ports": result(cloud.call(DEFAULT_MAC, "swxGetCurrentPortSettings"))["settings"],
    }


def start(agent_factory, devcloud, device_root, site: dict | None = None):
    if site:
        edit_state(device_root, lambda s: s.setdefault("site", {}).update(site), before_start=True)
    agent = agent_factory(devcloud.url, env=SHORT)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    return agent


def wait_for_status(device_root, text: str) -> None:
    """The state file is written at most once a second."""
    path = device_root / "tmp" / "state.tarq"
    deadline = time.monotonic() + 5
    while text not in path.read_text():
        assert time.monotonic() < deadline, path.read_text()
        time.sleep(0.2)


def pending_file(device_root):
    return device_root / "mnt" / "pending-change.tarq"


CUT_OFFS = [
    ("address outside the site", {"network": "192.168.0.0", "mask": "255.255.255.0"}, "dxSetNetworkSettings",
     {"deviceName": "Switch-7716", "deviceIpAddress": "10.1.2.3", "deviceSubnetMask": "255.255.255.0",
      "deviceDefaultGateway": "10.1.2.1", "dhcpEnabled": False, "dnsServer1": "10.1.2.1", "dnsServer2": "10.1.2.2"},
     "the address 10.1.2.3/255.255.255.0 is not in the site's network 192.168.0.0/255.255.255.0"),
    ("another gateway", {"router": "192.168.0.1"}, "swxSetSystemSettings", {"deviceDefaultGateway": "192.168.0.254", "managementVlan": 0},
     "the gateway 192.168.0.254 is not the site's router 192.168.0.1"),
    ("DHCP where no server answers", {"dhcpServer": False}, "swxSetSystemSettings",
     {"dhcpEnabled": "YES", "managementVlan": 0}, "DHCP is on and no DHCP server answers on the site"),
    ("uplink out of the management VLAN", None, "swxSetVlanSettings",
     {"settings": [{"id": 30, "delete": "NO", "name": "thirty",
                    "portMembers": [{"number": 17, "included": "ACCESS"}]}]},
     "the uplink port 17 does not carry the management VLAN 1 untagged, as its partner sends it"),
    ("uplink in a group its partner lacks", None, "swxSetLinkAggregationSettings",
     {"settings": [{"number": 17, "groupId": "1"}, {"number": 18, "groupId": "1"}]},
     "the uplink port 17 is in link-aggregation group 1, which its partner is not configured for"),
    ("uplink disabled", None, "swxSetCurrentPortSettings",
     {"settings": [{"number": 17, "name": "uplink", "linkSpeed": "DISABLED", "duplex": "AUTO"}]},
     "the uplink port 17 is disabled"),
    ("uplink forced to a speed", None, "swxSetCurrentPortSettings",
     {"settings": [{"number": 17, "name": "uplink", "linkSpeed": "100Mbps", "duplex": "AUTO"}]},
     "the uplink port 17 is forced to 100Mbps; its partner only negotiates"),
]


@pytest.mark.parametrize("site, method, params, reason", [c[1:] for c in CUT_OFFS], ids=[c[0] for c in CUT_OFFS])
def test_a_cut_off_change_rolls_back_and_the_switch_comes_back(site, method, params, reason, devcloud,
                                                               agent_factory, device_root):
    agent = start(agent_factory, devcloud, device_root, site)
    before = snapshot(devcloud)
    mark = agent.mark()
    devcloud.request(DEFAULT_MAC, method, params)
    devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.wait_for_output(f": {reason}\n", timeout=PROTOCOL_TIMEOUT, since=mark)
    agent.wait_for_output("Configuration change pending (", since=mark)
    assert pending_file(device_root).exists()
    agent.wait_for_output("Rolled back 1 configuration change of ", timeout=BACK_WINDOW, since=mark)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    assert snapshot(devcloud) == before
    assert not pending_file(device_root).exists()


def test_a_change_that_keeps_the_cloud_is_confirmed_and_a_later_drop_undoes_nothing(devcloud, agent_factory,
                                                                                   device_root):
    from tools.devcloud.fleetview import FleetView

    agent = start(agent_factory, devcloud, device_root)
    console = FleetView(devcloud)
    result(devcloud.call(DEFAULT_MAC, "swxSetVlanSettings", {"settings": [
        {"id": 40, "delete": "NO", "name": "cameras", "portMembers": [{"number": 3, "included": "ACCESS"}]}]}))
    agent.wait_for_output("Configuration change pending (VLANs)")

    def console_problems() -> list[str]:
        return [p for row in console.overview()["problems"] for p in row["problems"]]

    # The console marks the switch while the change is pending (its event comes with the next pass).
    deadline = time.monotonic() + PROTOCOL_TIMEOUT
    while not any(p.startswith("configuration change pending") for p in console_problems()):
        assert time.monotonic() < deadline, console_problems()
        time.sleep(0.2)
    time.sleep(3.5)
    devcloud.call(DEFAULT_MAC, "dxGetAbout")  # the service is heard from after the confirmation time
    agent.wait_for_output("Confirmed 1 configuration change of ")
    deadline = time.monotonic() + PROTOCOL_TIMEOUT
    while any(p.startswith("configuration change") for p in console_problems()):
        assert time.monotonic() < deadline, console_problems()
        time.sleep(0.2)
    assert not pending_file(device_root).exists()
    wait_for_status(device_root, "configuration change: confirmed ")

    # The site's own link falls for longer than the window: nothing to roll back.
    edit_state(device_root, lambda s: s["site"].update({"outage": "the provider's line is down"}))
    devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.wait_for_output("the site cannot reach the cloud: the provider's line is down", timeout=PROTOCOL_TIMEOUT)
    time.sleep(5)
    edit_state(device_root, lambda s: s["site"].update({"outage": ""}))
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    assert (40, "ACCESS") in vlan_of_port(devcloud, 3)
    assert "Rolled back" not in agent.output()


def test_two_changes_before_a_confirmation_roll_back_together(devcloud, agent_factory, device_root):
    from tools.devcloud.fleetview import FleetView

    agent = start(agent_factory, devcloud, device_root)
    console = FleetView(devcloud)  # what the console's overview shows, from the same events
    before = snapshot(devcloud)
    result(devcloud.call(DEFAULT_MAC, "swxSetVlanSettings", {"settings": [
        {"id": 40, "delete": "NO", "name": "cameras", "portMembers": [{"number": 3, "included": "ACCESS"}]}]}))
    devcloud.request(DEFAULT_MAC, "swxSetCurrentPortSettings", {"settings": [
        {"number": 17, "name": "uplink", "linkSpeed": "DISABLED", "duplex": "AUTO"}]})
    devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    line_end = agent.wait_for_output("Rolled back 2 configuration changes of ", timeout=BACK_WINDOW)
    assert agent.output()[line_end:].split("\n", 1)[0].startswith("2")  # its time stamp's year follows
    assert "(port settings, VLANs)" in agent.output()
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    assert snapshot(devcloud) == before

    # The service hears of it from the system log.
    deadline = time.monotonic() + 3 * PROTOCOL_TIMEOUT
    while time.monotonic() < deadline:
        texts = [e.text for e in devcloud.events(DEFAULT_MAC, kinds=["received"]) if "dsEventNotifications" in e.text]
        if any('"level":"Warning","message":"ROLLBACK:Rolled back 2 configuration changes' in t for t in texts):
            break
        time.sleep(0.5)
    else:
        pytest.fail("no event notification of the rollback")
    # The console puts the switch among those with problems, and says why.
    marked = console.overview()["problems"]
    assert marked and marked[0]["device"] == DEFAULT_MAC, marked
    assert any(p.startswith("configuration change rolled back (Rolled back 2 configuration changes")
               for p in marked[0]["problems"]), marked
    wait_for_status(device_root, "configuration change: rolled back ")
    status = subprocess.run([str(agent_binary()), "--status"], env={**os.environ, "TARQ_ROOT": str(device_root)},
                            capture_output=True, text=True, timeout=10)
    assert "configuration change: rolled back " in status.stdout
    assert "Rolled back 2 configuration changes of " in status.stdout


def test_a_restart_inside_the_window_still_rolls_back(devcloud, agent_factory, device_root):
    agent = start(agent_factory, devcloud, device_root)
    devcloud.request(DEFAULT_MAC, "swxSetCurrentPortSettings", {"settings": [
        {"number": 17, "name": "uplink", "linkSpeed": "DISABLED", "duplex": "AUTO"}]})
    devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.wait_for_output("Configuration change pending (port settings)")
    agent.stop()  # a power cut: no clean stop
    saved = json.loads(pending_file(device_root).read_text())
    assert set(saved["before"]) == {"ports"}

    again = agent_factory(devcloud.url, env=SHORT)
    again.wait_for_output("is still pending from the last run")
    again.wait_for_output("Cannot connect to ")  # the uplink is still off
    again.wait_for_output("Rolled back 1 configuration change of ", timeout=BACK_WINDOW)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    ports = result(devcloud.call(DEFAULT_MAC, "swxGetCurrentPortSettings"))["settings"]
    assert ports[16]["linkSpeed"] == "AUTO"


def test_a_request_with_a_bad_item_changes_nothing(devcloud, agent_factory, device_root):
    agent = start(agent_factory, devcloud, device_root)
    journal = device_root / "sim" / "calls.jsonl"
    size = journal.stat().st_size
    answer = devcloud.call(DEFAULT_MAC, "swxSetVlanSettings", {"settings": [
        {"id": 30, "delete": "NO", "name": "thirty", "portMembers": [{"number": 17, "included": "ACCESS"}]},
        {"id": 31, "delete": "NO", "name": "bad", "portMembers": [{"number": 3, "included": "access"}]}]})
    assert answer["error"]["code"] == -32602
    with journal.open() as f:
        f.seek(size)
        calls = [json.loads(line)["call"] for line in f if line.strip()]
    assert not [c for c in calls if c.startswith("sal_vlan_") and not c.endswith("_get")], calls
    assert "Configuration change pending" not in agent.output()

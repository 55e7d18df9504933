"""PoE, the MAC table, port counters and LLDP neighbours over the wire: the
real agent on a simulated switch, driven by the development cloud service.
The switch's clock is pinned where a test must see a moment that would
otherwise pass (a power cycle's off-time), and moved forward by the test."""

from __future__ import annotations

import time

import pytest

from conftest import DEFAULT_MAC, edit_state, result, set_fault


@pytest.fixture
def switch(agent, devcloud):
    def call(method: str, params: dict | None = None) -> dict:
        return devcloud.call(DEFAULT_MAC, method, params)

    return call


def poe_ports(call) -> dict[int, dict]:
    return {p["number"]: p for p in result(call("swxGetPoeSettings"))["settings"]}


def test_poe_settings_round_trip(switch):
    result(switch("swxSetPoeSettings", {"settings": [
        {"number": 5, "maxPowerAllocation": "15.4W", "poePriority": "Critical"},
        {"number": 9, "maxPowerAllocation": "DISABLED", "poePriority": "Low"},
        {"number": 12, "maxPowerAllocation": "7W", "poePriority": "High"},
    ]}))
    listed = poe_ports(switch)
    assert sorted(listed) == list(range(1, 17))
    assert (listed[5]["maxPowerAllocation"], listed[5]["poePriority"]) == ("15.4W", "Critical")
    assert (listed[9]["maxPowerAllocation"], listed[9]["poePriority"]) == ("DISABLED", "Low")
    assert (listed[12]["maxPowerAllocation"], listed[12]["poePriority"]) == ("7W", "High")
    assert listed[2]["powerConsumption"] > 12

    answer = switch("swxSetPoeSettings", {"settings": [{"number": 17, "maxPowerAllocation": "AUTO",
                                                        "poePriority": "Low"}]})
    assert answer["error"]["code"] == -32602


def test_power_cycle_shows_in_the_log_and_the_port(switch, device_root):
    now = int(time.time())
    edit_state(device_root, lambda s: s["clock"].update(pinned=now))
    assert poe_ports(switch)[2]["powerConsumption"] > 12

    assert result(switch("swxCyclePower", {"ports": [2]})) == {"deviceId": DEFAULT_MAC}
    log = (device_root / "var" / "log" / "ram.log").read_text()
    assert "%POE-5-CYCLE:Port 2 PoE power cycled" in log
    assert "%LINK-5-UPDOWN:Port 2 link down" in log
    assert poe_ports(switch)[2]["powerConsumption"] == 0

    # The access point has power back after two seconds and link after six.
    edit_state(device_root, lambda s: s["clock"].update(pinned=now + 7))
    assert poe_ports(switch)[2]["powerConsumption"] > 12
    assert "%LINK-5-UPDOWN:Port 2 link up" in (device_root / "var" / "log" / "ram.log").read_text()

    assert switch("swxCyclePower", {"ports": [2, 17]})["error"]["code"] == -32602


def test_mac_table_paged_to_its_end(switch, device_root):
    def many(state):
        state["macLearning"] = {"perSecond": 0}
        state["ports"][16]["peer"]["generatedMacs"] = 2500

    edit_state(device_root, many)
    time.sleep(1.1)  # learning takes the first second after the change
    seen: set[tuple[str, int]] = set()
    offset, total = 0, None
    while True:
        page = result(switch("swxGetMacTable", {"offset": offset, "limit": 1000}))
        total = page["totalCount"] if total is None else total
        assert page["totalCount"] == total
        if not page["macList"]:
            break
        seen.update((e["mac"], e["vlan"]) for e in page["macList"])
        offset += 1000
    # totalCount leaves out the switch's own address; the static entry is
    # counted but never listed.
    assert len(seen) == total - 1
    assert total > 2500
    assert ("02:1A:7E:00:16:01", 1) not in seen
    assert switch("swxGetMacTable", {"offset": 0, "limit": 1001})["error"]["code"] == -32602

    set_fault(device_root, {"sal_l2_macEntry_get": 38})
    error = switch("swxGetMacTable", {"offset": 0, "limit": 10})["error"]
    assert error["code"] == 38 and error["message"] not in ("", "Unknown error")


def test_counters_are_exact_past_32_bits(switch):
    stats = result(switch("swxGetDetailedPortStatistics", {"port": 17}))
    received = stats["receiveTotal"]
    assert isinstance(received["rxPackets"], int) and received["rxPackets"] > 2 ** 32
    transmitted = stats["transmitTotal"]
    assert transmitted["txPackets"] >= transmitted["txUnicast"]
    assert switch("swxGetDetailedPortStatistics", {"port": 0})["error"]["code"] == -32602


def test_neighbour_table(switch, device_root):
    mib = result(switch("swxGetMIB"))["mib"]
    core = [n for n in mib if n["lport"] == 17 and "ip" in n]
    assert core and core[0]["rport"] == "17" and core[0]["cap"] == 4
    # A neighbour announcing an IPv6 management address carries no more than its port and chassis.
    assert {"lport": 4, "mac": "02:5C:30:00:00:43"} in mib

    set_fault(device_root, {"sal_lldp_portRemoteEntryInfo_get": 30})
    assert result(switch("swxGetMIB"))["mib"] == []

"""VLANs, link aggregation and port settings over the wire: the real agent on
a simulated switch, driven by the development cloud service. Each change is
read back with the matching get request."""

from __future__ import annotations

import pytest

from conftest import DEFAULT_MAC, result


@pytest.fixture
def switch(devcloud, agent_factory):
    """call(method, params=None) -> the answer of the connected agent."""
    agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC)

    def call(method: str, params: dict | None = None) -> dict:
        return devcloud.call(DEFAULT_MAC, method, params)

    return call


def vlans(call) -> dict[int, dict]:
    return {v["id"]: v for v in result(call("swxGetVlanSettings"))["settings"]}


def roles(vlan: dict) -> dict[int, str]:
    return {m["number"]: m.get("included") for m in vlan["portMembers"]}


def test_vlan_created_renamed_and_deleted(switch):
    result(switch("swxSetVlanSettings", {"settings": [
        {"id": 100, "delete": "NO", "name": "cameras",
         "portMembers": [{"number": 3, "included": "ACCESS"}, {"number": 17, "included": "TRUNK"}]},
    ]}))
    listed = vlans(switch)
    assert listed[100]["name"] == "cameras"
    assert len(listed[100]["portMembers"]) == 26
    assert roles(listed[100])[3] == "ACCESS"
    assert roles(listed[100])[17] == "TRUNK"
    assert roles(listed[100])[4] == "NONE"
    assert roles(listed[1])[3] == "NONE"

    result(switch("swxSetVlanSettings", {"settings": [
        {"id": 100, "delete": "NO", "name": "doors", "portMembers": [{"number": 17, "included": "NONE"}]},
    ]}))
    listed = vlans(switch)
    assert listed[100]["name"] == "doors"
    assert roles(listed[100])[17] == "NONE"

    result(switch("swxSetVlanSettings", {"settings": [{"id": 100, "delete": "YES"}]}))
    assert sorted(vlans(switch)) == [1]


def test_vlan_refusals_name_the_parameter_error(switch):
    for item in ({"id": 4096, "delete": "NO", "name": "x", "portMembers": []},
                 {"id": 1, "delete": "YES"},
                 {"id": 5, "delete": "NO", "portMembers": []}):
        answer = switch("swxSetVlanSettings", {"settings": [item]})
        assert answer["error"] == {"deviceId": DEFAULT_MAC, "code": -32602,
                                   "message": "Invalid method parameter", "data": ""}, item
    assert 4096 not in vlans(switch)


def test_ports_move_between_aggregation_groups(switch):
    result(switch("swxSetLinkAggregationSettings", {"settings": [
        {"number": 5, "groupId": "2"}, {"number": 6, "groupId": "2"}, {"number": 7, "groupId": "3"},
    ]}))
    groups = {s["number"]: s["groupId"] for s in result(switch("swxGetLinkAggregationSettings"))["settings"]}
    assert len(groups) == 18
    assert (groups[5], groups[6], groups[7], groups[8]) == ("2", "2", "3", "NORMAL")

    result(switch("swxSetLinkAggregationSettings", {"settings": [
        {"number": 6, "groupId": "3"}, {"number": 7, "groupId": "NORMAL"},
    ]}))
    groups = {s["number"]: s["groupId"] for s in result(switch("swxGetLinkAggregationSettings"))["settings"]}
    assert (groups[5], groups[6], groups[7]) == ("2", "3", "NORMAL")


def test_oversized_group_is_refused_with_the_platform_code(switch):
    answer = switch("swxSetLinkAggregationSettings",
                    {"settings": [{"number": n, "groupId": "1"} for n in range(1, 10)]})
    assert answer["error"]["code"] == 386
    assert answer["error"]["message"] not in ("", "Unknown error")
    groups = result(switch("swxGetLinkAggregationSettings"))["settings"]
    assert {g["groupId"] for g in groups} == {"NORMAL"}


def test_port_settings_round_trip(switch):
    result(switch("swxSetCurrentPortSettings", {"settings": [
        {"number": 2, "name": "door camera", "linkSpeed": "100Mbps", "duplex": "FULL"},
        {"number": 18, "name": "uplink", "linkSpeed": "1Gbps", "duplex": "HALF"},
        {"number": 9, "name": "spare", "linkSpeed": "DISABLED", "duplex": "AUTO"},
    ]}))
    ports = {p["number"]: p for p in result(switch("swxGetCurrentPortSettings"))["settings"]}
    assert len(ports) == 18
    assert ports[2] == {"number": 2, "name": "door camera", "linkSpeed": "100Mbps", "duplex": "FULL"}
    assert ports[18]["name"] == "uplink" and ports[18]["linkSpeed"] == "1Gbps"
    assert ports[9]["linkSpeed"] == "DISABLED"
    assert ports[1]["linkSpeed"] == "AUTO", "a port not listed stays as it was"


def test_port_settings_refuse_an_overlong_description(switch):
    before = result(switch("swxGetCurrentPortSettings"))["settings"]
    answer = switch("swxSetCurrentPortSettings", {"settings": [
        {"number": 2, "name": "d" * 128, "linkSpeed": "AUTO", "duplex": "AUTO"},
    ]})
    assert answer["error"]["code"] == -32602
    assert result(switch("swxGetCurrentPortSettings"))["settings"] == before

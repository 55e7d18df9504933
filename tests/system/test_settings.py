"""Network, time and system settings over the wire: the real agent on a
simulated switch, driven by the development cloud service. Set requests that
answer before they change anything are followed by an error object with the
same id when the switch then refuses a change; every change is read back."""

from __future__ import annotations

import datetime

import pytest

from conftest import DEFAULT_MAC, result, set_fault
from wire import PROTOCOL_TIMEOUT

NETWORK = {"deviceName": "Lab-Switch-2", "deviceIpAddress": "10.20.30.40", "deviceSubnetMask": "255.255.0.0",
           "deviceDefaultGateway": "10.20.0.1", "dnsServer1": "10.20.0.53", "dnsServer2": "9.9.9.9",
           "dhcpEnabled": False}
SYSTEM = {"systemName": "Core-1", "deviceIpAddress": "10.1.0.5", "deviceSubnetMask": "255.255.255.0",
          "deviceDefaultGateway": "10.1.0.1", "dhcpEnabled": "NO", "managementVlan": 1,
          "adminUsername": "chief", "adminPassword": "Wire-only-s3cret"}


@pytest.mark.parametrize("method, params", [("dxSetNetworkSettings", NETWORK), ("swxSetSystemSettings", SYSTEM)],
                         ids=["network", "system"])
def test_platform_failure_follows_the_success_reply(method, params, agent, devcloud, device_root):
    before = result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings"))
    set_fault(device_root, {"sal_sys_ip_set": 20})
    rid, _ = devcloud.request(DEFAULT_MAC, method, params)
    first, second = devcloud.wait_for_answers(rid, 2, timeout=PROTOCOL_TIMEOUT)
    assert first == {"jsonrpc": "2.0", "id": rid, "result": {"deviceId": DEFAULT_MAC}}
    assert second["id"] == rid
    assert (second["error"]["code"], second["error"]["data"]) == (20, "")
    assert second["error"]["message"] not in ("", "Unknown error")

    # The name was changed before the failing step; nothing after it was.
    set_fault(device_root, {})
    after = result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings"))
    assert after["deviceName"] == params.get("deviceName", params.get("systemName"))
    assert after["deviceIpAddress"] == before["deviceIpAddress"]
    assert after["dnsServer1"] == before["dnsServer1"]
    assert devcloud.answers(rid) == [first, second]


def test_network_settings_round_trip(agent, devcloud):
    assert result(devcloud.call(DEFAULT_MAC, "dxSetNetworkSettings", NETWORK)) == {"deviceId": DEFAULT_MAC}
    got = result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings"))
    assert list(got) == ["deviceId", "deviceName", "deviceIpAddress", "deviceSubnetMask", "deviceDefaultGateway",
                         "dhcpEnabled", "dnsServer1", "dnsServer2", "webPagePort"]
    assert {k: got[k] for k in NETWORK} == NETWORK
    assert got["webPagePort"] == 80

    refused = devcloud.call(DEFAULT_MAC, "dxSetNetworkSettings", {**NETWORK, "deviceDefaultGateway": "10.21.0.1"})
    assert refused["error"]["code"] == 22
    assert result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings")) == got


def test_time_settings_round_trip(agent, devcloud):
    answer = devcloud.call(DEFAULT_MAC, "dxSetTimeSettings", {"timeZone": "-5:30", "daylightSavings": "enabled"})
    assert result(answer) == {"deviceId": DEFAULT_MAC}
    got = result(devcloud.call(DEFAULT_MAC, "dxGetTimeSettings"))
    assert list(got) == ["deviceId", "timeZone", "currentTime", "daylightSavings"]
    assert (got["timeZone"], got["daylightSavings"]) == ("-5:30", "enabled")
    assert got["currentTime"][10] == "T" and got["currentTime"].endswith("-05:30")

    # Same zone, daylight saving kept on: the switch then shows the local time sent.
    sent = "2031-07-01T12:00:00"
    answer = devcloud.call(DEFAULT_MAC, "dxSetTimeSettings",
                           {"timeZone": "-5:30", "daylightSavings": "enabled", "currentTime": sent})
    assert result(answer) == {"deviceId": DEFAULT_MAC}
    got = result(devcloud.call(DEFAULT_MAC, "dxGetTimeSettings"))
    assert (got["timeZone"], got["daylightSavings"]) == ("-5:30", "enabled")
    shown = datetime.datetime.fromisoformat(got["currentTime"])
    expected = datetime.datetime.fromisoformat(sent + "-05:30")
    assert datetime.timedelta(0) <= shown - expected <= datetime.timedelta(seconds=PROTOCOL_TIMEOUT)


def test_system_settings_round_trip_keeps_the_password_off_the_output(agent, devcloud):
    mark = agent.mark()
    answer = devcloud.call(DEFAULT_MAC, "swxSetSystemSettings", SYSTEM, timeout=PROTOCOL_TIMEOUT)
    assert result(answer) == {"deviceId": DEFAULT_MAC}
    got = result(devcloud.call(DEFAULT_MAC, "swxGetSystemSettings", timeout=PROTOCOL_TIMEOUT))
    assert list(got) == ["deviceId", "systemName", "deviceIpAddress", "deviceSubnetMask", "deviceDefaultGateway",
                         "managementVlan", "adminUsername", "adminPassword", "dhcpEnabled"]
    assert {k: got[k] for k in SYSTEM} == SYSTEM
    # The service gets the password; the agent's printed frames never show it.
    agent.wait_for_output('"adminPassword":"********"', since=mark)
    assert SYSTEM["adminPassword"] not in agent.output()


def test_system_settings_checks_come_before_the_reply(agent, devcloud):
    before = result(devcloud.call(DEFAULT_MAC, "swxGetSystemSettings"))
    for params, code in [({"managementVlan": 4095}, -32602),
                         ({"adminUsername": "operator", "adminPassword": "secret1"}, -32602),
                         ({"adminUsername": "chief", "adminPassword": "pa%ss"}, -32602),
                         ({"systemName": "9lives"}, 19)]:
        rid, _ = devcloud.request(DEFAULT_MAC, "swxSetSystemSettings", params)
        answer = devcloud.wait_answer(rid, timeout=PROTOCOL_TIMEOUT)
        assert answer["error"]["code"] == code, params
        assert devcloud.answers(rid) == [answer], params
    assert result(devcloud.call(DEFAULT_MAC, "swxGetSystemSettings")) == before


@pytest.mark.parametrize("method, member, text, code, data", [
    ("dxSetNetworkSettings", "deviceIpAddress", "192.168.0.300", -1, "deviceIpAddress: part 4 is not from 0 to 255"),
    ("swxSetSystemSettings", "deviceDefaultGateway", "10.1.256.1", -1,
     "deviceDefaultGateway: part 3 is not from 0 to 255"),
    ("dxSetNetworkSettings", "deviceDefaultGateway", "abc", 42,
     "deviceDefaultGateway: part 1 cannot be split off (no '.' after it, or 128 characters or more)"),
], ids=["network part", "system part", "no dot"])
def test_a_malformed_address_answers_the_tables_code_and_says_where(method, member, text, code, data, agent,
                                                                     devcloud):
    """Services written to the error table rely on -1 for a part outside 0 to
    255; data says which member and what was wrong."""
    params = dict(NETWORK if method == "dxSetNetworkSettings" else SYSTEM, **{member: text})
    before = result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings"))
    error = devcloud.call(DEFAULT_MAC, method, params)["error"]
    assert (error["code"], error["data"]) == (code, data)
    assert error["message"] == ("Unknown error" if code == -1 else "Malformed text: delimiter missing")
    assert result(devcloud.call(DEFAULT_MAC, "dxGetNetworkSettings")) == before

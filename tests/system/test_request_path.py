"""Requests on the real connection: identity and status period over the
wire, envelope errors for text that is no request, the printed copies of
frames that carry the administrator password, and the inbound queue's limit
of ten while the command loop is busy (the rest answered 10001 at once)."""

from __future__ import annotations

import json

import pytest

from conftest import DEFAULT_MAC
from wire import PROTOCOL_TIMEOUT, HeldCommandLoop

INVALID_REQUEST = {"deviceId": DEFAULT_MAC, "code": -32600,
                   "message": "The JSON sent is not a valid Request object", "data": ""}
def invalid_params(why: str) -> dict:
    return {"deviceId": DEFAULT_MAC, "code": -32602, "message": "Invalid method parameter", "data": why}
BUSY = {"deviceId": DEFAULT_MAC, "code": 10001,
        "message": "Cannot execute request because the device is not in an appropriate state", "data": ""}


@pytest.mark.parametrize("beta, model", [(False, "XG-7716-PS-16-PE"), (True, "XG-7716-PS-16-PE-BETA")])
def test_first_request_after_start_is_the_identity(beta, model, devcloud, agent_factory, device_root):
    (device_root / "sim").mkdir()
    (device_root / "sim" / "state.json").write_text(json.dumps({"identity": {"beta": beta}}))
    mac = "0a:1b:2c:3d:4e:5f"
    agent_factory(devcloud.url, mac)
    devcloud.wait_for_device(mac, timeout=PROTOCOL_TIMEOUT)
    rid, mark = devcloud.request(mac, "dxGetAbout")
    event = devcloud.wait_for_message(lambda e: e.id == rid, after=mark)
    about = json.loads(event.text)["result"]  # member order as on the wire
    assert list(about) == ["deviceId", "macAddress", "firmware", "platform", "model", "serviceTag", "lanAddress"]
    assert (about["deviceId"], about["macAddress"], about["model"]) == (mac, mac, model)
    assert all(isinstance(v, str) for v in about.values())
    assert len(about["lanAddress"].split(".")) == 4


def test_status_update_frequency_round_trip(agent, devcloud):
    def get() -> int:
        answer = devcloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")
        assert list(answer["result"]) == ["deviceId", "frequency"]
        return answer["result"]["frequency"]

    def set_(params: dict) -> dict:
        return devcloud.call(DEFAULT_MAC, "dxSetStatusUpdateFrequency", params)

    assert 0 <= get() <= 86400
    for params, error, stored in [
        ({"frequency": 6}, None, 6),
        ({"frequency": 86400}, None, 86400),
        ({"frequency": 86401}, invalid_params("frequency: not from 0 to 86400 seconds"), 86400),
        ({"frequency": -1}, invalid_params("frequency: not from 0 to 86400 seconds"), 86400),
        ({"frequency": 6, "version": 1}, invalid_params("version: not 0"), 86400),
        ({}, None, 0),  # a missing period stops the periodic notifications
    ]:
        answer = set_(params)
        if error is None:
            assert answer["result"] == {"deviceId": DEFAULT_MAC}, params
        else:
            assert answer["error"] == error, params
        assert get() == stored, params


@pytest.mark.parametrize("text", [
    "{not json",
    '{"jsonrpc":"2.0","id":"x","method":"dxGetAbout","params":{}} trailing',
    "",
    "[1,2,3]",
    '{"jsonrpc":"2.0","id":7,"method":"dxGetAbout","params":{"deviceId":"d"}}',
], ids=["broken", "trailing-text", "empty", "array", "numeric-id"])
def test_text_that_is_no_request_gets_invalid_request_without_id(text, agent, devcloud):
    mark = devcloud.mark()
    devcloud.send_raw(DEFAULT_MAC, text)
    answer = devcloud.wait_for_message(lambda e: e.is_answer, after=mark).data
    assert answer == {"jsonrpc": "2.0", "error": INVALID_REQUEST}
    # The connection and the command loop carry on.
    assert "result" in devcloud.call(DEFAULT_MAC, "dxGetAbout")


def test_admin_password_is_printed_as_asterisks(agent, devcloud):
    secret = "Zq-9!only-on-the-wire"
    mark = agent.mark()
    devcloud.call(DEFAULT_MAC, "dxNoSuchMethod", {"adminPassword": secret, "nested": {"ADMINPASSWORD": secret}})
    agent.wait_for_output('"adminPassword":"********","nested":{"ADMINPASSWORD":"********"}', since=mark)
    agent.wait_for_output('"code":-32601', since=mark)
    assert secret not in agent.output()

    mark = agent.mark()
    answer = devcloud.call(DEFAULT_MAC, "swxGetSystemSettings")
    password = answer["result"]["adminPassword"]  # the frame itself carries it unchanged
    agent.wait_for_output('"adminPassword":"********"', since=mark)
    if password:
        assert f'"adminPassword":"{password}"' not in agent.output()


def test_requests_past_the_full_inbound_queue_are_answered_busy_at_once(devcloud, agent_factory, device_root):
    held = HeldCommandLoop(device_root)
    held.prepare()
    agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    # After a request the idle command loop reads the next one itself; the
    # frame reader must take the reading back while that one runs.
    assert "result" in devcloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")
    held.arm()
    busy, mark = devcloud.request(DEFAULT_MAC, "dxGetNetworkSettings")
    held.wait_held()  # the command loop is inside that request now

    waiting = [devcloud.request(DEFAULT_MAC, "dxGetStatusUpdateFrequency")[0] for _ in range(10)]
    refused = [devcloud.request(DEFAULT_MAC, "dxGetStatusUpdateFrequency")[0] for _ in range(40)]
    refused.append(devcloud.request(DEFAULT_MAC, "dxSetStatusUpdateFrequency", {"frequency": 9})[0])
    # The frame reader answers those the queue has no room for while the
    # command loop is still held: it never waits for the loop.
    for rid in refused:
        assert devcloud.wait_answer(rid, after=mark)["error"] == BUSY
    held.release("192.0.2.54")

    assert devcloud.wait_answer(busy, after=mark)["result"]["dnsServer1"] == "192.0.2.54"
    for rid in waiting:
        assert "result" in devcloud.wait_answer(rid, after=mark)
    # Requests are served in order: after this one's answer nothing else comes.
    assert devcloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")["result"]["frequency"] != 9
    assert all(len(devcloud.answers(rid)) == 1 for rid in [busy, *waiting, *refused])
    order = [e.id for e in devcloud.messages(DEFAULT_MAC, after=mark) if e.is_answer and e.id not in refused]
    assert order[:11] == [busy, *waiting]

"""The development cloud service against a small fake agent.

These tests hold the service to what the agent's system tests rely on:
devices known by Origin, requests with fresh string ids and deviceId merged
in, answers matched by id with late ones kept, notifications per device,
server-side close, ping and abort, and the command-line client.
"""

from __future__ import annotations

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from conftest import REPO, client_context
from fakeagent import FakeAgent, HandshakeRefused
from tools.devcloud import CallTimeout, DevCloud, DeviceNotConnected, certs
from tools.devcloud.core import LEFT_BEFORE_HANDSHAKE

DEV_A = "00:11:22:33:44:55"
DEV_B = "66:77:88:99:aa:bb"
DEV_C = "02:7a:00:00:00:03"


@pytest.fixture
def fake_agents():
    """fake_agents(port, device_id, **options) -> a connected FakeAgent, closed at teardown."""
    made: list[FakeAgent] = []

    def connect(port: int, device_id: str = DEV_A, **options) -> FakeAgent:
        agent = FakeAgent(port, device_id, **options)
        made.append(agent)
        return agent.connect()

    yield connect
    for agent in made:
        agent.close()


def test_device_is_known_by_its_origin_with_the_subprotocol(devcloud, fake_agents):
    fake_agents(devcloud.port, DEV_A)
    info = devcloud.wait_for_device(DEV_A)
    assert info["subprotocol"] == "tarq-protocol"
    assert info["path"] == "/"
    assert ["Origin", DEV_A] in info["headers"]
    assert [d["device"] for d in devcloud.devices()] == [DEV_A]
    assert devcloud.connection_count(DEV_A) == 1


@pytest.mark.parametrize("origin, reason", [
    (None, "no Origin header"),
    # A web page on another port of this host: no switch, and it must not
    # receive the calls meant for one.
    ("http://127.0.0.1:37553", 'Origin "http://127.0.0.1:37553" is not a MAC address'),
    ("00:11:22:33:44", 'Origin "00:11:22:33:44" is not a MAC address'),
], ids=["none", "web page", "short"])
def test_a_handshake_without_a_mac_address_as_origin_is_refused(origin, reason, devcloud):
    with pytest.raises(HandshakeRefused) as refused:
        FakeAgent(devcloud.port, DEV_A, origin=origin).connect()
    assert " 403 " in refused.value.status_line
    assert devcloud.devices() == []
    assert [e.detail["reason"] for e in devcloud.events(kinds=["refused"])] == [reason]


@pytest.mark.parametrize(
    "params, options, expected_params",
    [
        (None, {}, {"deviceId": DEV_A}),
        ({"version": 0, "vlans": [1, 2]}, {}, {"deviceId": DEV_A, "version": 0, "vlans": [1, 2]}),
        ({"deviceId": "other"}, {}, {"deviceId": "other"}),
        ([1, 2], {"add_device_id": False}, [1, 2]),
        (None, {"add_device_id": False}, "absent"),
    ],
)
def test_request_params(devcloud, fake_agents, params, options, expected_params):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    answer = devcloud.call(DEV_A, "dxGetAbout", params, **options)
    request = json.loads(agent.received[-1])
    assert request["jsonrpc"] == "2.0" and request["method"] == "dxGetAbout"
    assert isinstance(request["id"], str) and answer["id"] == request["id"]
    assert request.get("params", "absent") == expected_params
    assert answer["result"]["echo"] == request.get("params")


def test_request_ids_are_fresh_strings(devcloud, fake_agents):
    fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    ids = [devcloud.call(DEV_A, "dxGetAbout")["id"] for _ in range(3)]
    assert len(set(ids)) == 3 and all(isinstance(i, str) for i in ids)


def test_answer_is_matched_by_id_past_notifications_and_late_error_is_kept(devcloud, fake_agents):
    def reply_then_error(request):
        rid = request["id"]
        return [
            {"jsonrpc": "2.0", "method": "dsEventNotifications", "params": {"deviceId": DEV_A, "events": []}},
            {"jsonrpc": "2.0", "id": "someone-else", "result": {"deviceId": DEV_A}},
            {"jsonrpc": "2.0", "id": rid, "result": {"deviceId": DEV_A}},
            {"jsonrpc": "2.0", "id": rid, "error": {"deviceId": DEV_A, "code": 5, "message": "late", "data": ""}},
        ]

    fake_agents(devcloud.port, DEV_A, handlers={"dxSetNetworkSettings": reply_then_error})
    devcloud.wait_for_device(DEV_A)
    answer = devcloud.call(DEV_A, "dxSetNetworkSettings", {"dhcp": True})
    assert answer["result"] == {"deviceId": DEV_A}
    both = devcloud.wait_for_answers(answer["id"], 2)
    assert both[1]["error"]["code"] == 5
    late = devcloud.wait_for_message(lambda m: m.id == answer["id"] and m.error is not None)
    assert late.error["message"] == "late"


def test_error_answer_is_returned_as_is(devcloud, fake_agents):
    def refuse(request):
        return [{"jsonrpc": "2.0", "id": request["id"],
                 "error": {"deviceId": DEV_A, "code": -32602, "message": "Invalid method parameter", "data": ""}}]

    fake_agents(devcloud.port, DEV_A, handlers={"swxSetVlanSettings": refuse})
    devcloud.wait_for_device(DEV_A)
    answer = devcloud.call(DEV_A, "swxSetVlanSettings", {"version": 1})
    assert answer["error"]["code"] == -32602 and "result" not in answer


def test_notifications_are_recorded_per_device_and_method(devcloud, fake_agents):
    a = fake_agents(devcloud.port, DEV_A)
    b = fake_agents(devcloud.port, DEV_B)
    devcloud.wait_for_device(DEV_A)
    devcloud.wait_for_device(DEV_B)
    a.notify("dsLogStatusUpdates", {"updates": [{"temperature": 41.5}]})
    a.notify("dsEventNotifications", {"events": [{"id": 1}]})
    b.notify("dsLogStatusUpdates", {"updates": []})
    event = devcloud.wait_for_notification(DEV_A, "dsEventNotifications")
    assert event.params["events"] == [{"id": 1}]
    devcloud.wait_for_notification(DEV_B, "dsLogStatusUpdates")
    status_a = devcloud.notifications(DEV_A, "dsLogStatusUpdates")
    assert [n.params["updates"] for n in status_a] == [[{"temperature": 41.5}]]
    assert len(devcloud.notifications(DEV_A)) == 2
    assert [n.device for n in devcloud.notifications(DEV_B)] == [DEV_B]


def test_received_text_is_kept_exactly(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    text = '{"jsonrpc":"2.0","method":"dsLogStatusUpdates","params":{"deviceId":"x","t":15.0,"e":1.000000e+09}}'
    agent.send_text(text)
    agent.send_text("not json")
    message = devcloud.wait_for_message(lambda m: m.data is None)
    assert message.text == "not json"
    assert devcloud.messages(DEV_A)[0].text == text


def test_large_messages_are_accepted(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    big = "x" * (3 * 1024 * 1024)
    agent.notify("dsLogStatusUpdates", {"blob": big})
    devcloud.send_raw(DEV_A, "y" * (2 * 1024 * 1024))
    assert devcloud.wait_for_notification(DEV_A, "dsLogStatusUpdates").params["blob"] == big
    agent.wait_for(lambda: any(len(t) == 2 * 1024 * 1024 for t in agent.received))


def test_send_raw_delivers_the_text_unchanged(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    devcloud.send_raw(DEV_A, '{"jsonrpc":"2.0","id":7,"Method":"dxGetAbout"}')
    agent.wait_for(lambda: agent.received)
    assert agent.received == ['{"jsonrpc":"2.0","id":7,"Method":"dxGetAbout"}']
    assert devcloud.sent(DEV_A)[-1].text == agent.received[0]


def test_unknown_device_and_silent_device(devcloud, fake_agents):
    with pytest.raises(DeviceNotConnected):
        devcloud.call(DEV_B, "dxGetAbout")
    fake_agents(devcloud.port, DEV_A, handlers={"dxGetAbout": lambda request: []})
    devcloud.wait_for_device(DEV_A)
    with pytest.raises(CallTimeout):
        devcloud.call(DEV_A, "dxGetAbout", timeout=0.5)
    with pytest.raises(TimeoutError):
        devcloud.wait_for_device(DEV_B, timeout=0.2)


def test_disconnect_sends_close_and_reconnection_is_counted(devcloud, fake_agents):
    first = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    devcloud.disconnect(DEV_A)
    first.wait_closed()
    assert first.closes and first.closes[0][:2] == (1000).to_bytes(2, "big")
    closed = devcloud.wait_for_disconnect(DEV_A)
    assert closed["close_code"] == 1005  # the bare close frame that answered ours
    assert devcloud.devices() == []
    with pytest.raises(DeviceNotConnected):
        devcloud.send_raw(DEV_A, "{}")

    fake_agents(devcloud.port, DEV_A)
    info = devcloud.wait_for_connections(DEV_A, 2)
    assert info["connection"] == 2
    assert devcloud.connection_count(DEV_A) == 2
    assert [c["closed"] is None for c in devcloud.connections(DEV_A)] == [False, True]


def test_abort_drops_without_close_frame(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    devcloud.abort(DEV_A)
    agent.wait_closed()
    assert agent.closes == []
    assert devcloud.wait_for_disconnect(DEV_A)["close_code"] == 1006


def test_agent_close_is_seen_with_its_code(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    agent.close()
    assert devcloud.wait_for_disconnect(DEV_A)["close_code"] == 1005


def test_ping_with_payload_is_answered(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    assert devcloud.ping(DEV_A, b"abc")
    assert agent.pings == [b"abc"]


def test_ping_unanswered_returns_false(devcloud, fake_agents):
    agent = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    agent._send = lambda *args: None  # a peer that never answers
    assert devcloud.ping(DEV_A, b"abc", timeout=0.5) is False


def test_keepalive_pings_follow_the_interval_option(devcloud_factory, fake_agents):
    cloud = devcloud_factory(ping_interval=0.2)
    agent = fake_agents(cloud.port, DEV_A)
    agent.wait_for(lambda: len(agent.pings) >= 3, timeout=10)
    quiet = devcloud_factory(ping_interval=None)
    silent = fake_agents(quiet.port, DEV_B)
    time.sleep(0.6)
    assert silent.pings == []


@pytest.mark.parametrize(
    "pair, verify_code",
    [("server", None), ("wrong_host", 62), ("self_signed", 18), ("expired", 10)],
)
def test_tls_service_with_each_test_certificate(devcloud_factory, fake_agents, certs, pair, verify_code):
    cloud = devcloud_factory(tls=getattr(certs, pair))
    assert cloud.url.startswith("wss://127.0.0.1:")
    options = {"ssl_context": client_context(certs.ca), "server_hostname": "localhost"}
    if verify_code is None:
        fake_agents(cloud.port, DEV_A, **options)
        cloud.wait_for_device(DEV_A)  # the client's handshake ends before the service has the connection
        assert cloud.call(DEV_A, "dxGetAbout")["result"]["deviceId"] == DEV_A
    else:
        with pytest.raises(ssl.SSLCertVerificationError) as failure:
            fake_agents(cloud.port, DEV_A, **options)
        assert failure.value.verify_code == verify_code


def test_stop_closes_connections_and_is_idempotent(fake_agents):
    cloud = DevCloud().start()
    agent = fake_agents(cloud.port, DEV_A)
    cloud.wait_for_device(DEV_A)
    cloud.stop()
    agent.wait_closed()
    assert agent.closes[0][:2] == (1001).to_bytes(2, "big")
    cloud.stop()


# -- the command line -----------------------------------------------------------------
def _cli(*args: str, timeout: float = 20.0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "tools.devcloud", *args],
        cwd=REPO, capture_output=True, text=True, timeout=timeout,
    )


@pytest.fixture
def served(free_port):
    """A `serve` process with its ports: (process, agent port, control port)."""
    port, control = free_port(), free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "tools.devcloud", "serve", "--port", str(port), "--control-port", str(control)],
        cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    banner = [proc.stdout.readline(), proc.stdout.readline()]
    assert f"ws://127.0.0.1:{port}/" in banner[0], banner
    assert f"http://127.0.0.1:{control}/" in banner[1], banner
    yield proc, port, control
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def test_cli_devices_call_and_watch(served, fake_agents):
    proc, port, control = served
    cp = str(control)
    assert _cli("devices", "--control-port", cp).stdout.strip() == "no devices connected"
    agent = fake_agents(port, DEV_A)

    watch = subprocess.Popen(
        [sys.executable, "-m", "tools.devcloud", "watch", DEV_A, "--json", "--count", "2", "--control-port", cp],
        cwd=REPO, stdout=subprocess.PIPE, text=True,
    )
    # --history: the watchers see every notification however late they start (a loaded machine may take
    # longer than any fixed pause to start Python), and this device sends no others.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "tarq-protocol" not in _cli("devices", "--control-port", cp).stdout:
        time.sleep(0.1)
    listed = json.loads(_cli("devices", "--json", "--control-port", cp).stdout)
    assert [d["device"] for d in listed] == [DEV_A]

    done = _cli("call", DEV_A, "dxGetAbout", '{"version": 0}', "--json", "--control-port", cp)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["answer"]["result"]["echo"] == {"deviceId": DEV_A, "version": 0}
    assert json.loads(agent.received[-1]) == out["request"]

    watched = watch.communicate(timeout=20)[0].splitlines()
    kinds = [json.loads(line)["kind"] for line in watched]
    assert kinds == ["sent", "received"]

    human = _cli("call", DEV_A, "dxGetAbout", "--control-port", cp)
    assert human.returncode == 0 and '"echo"' in human.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["call", DEV_B, "dxGetAbout"], "is not connected"),
        (["call", DEV_A, "dxGetAbout", "[1]"], "must be a JSON object"),
        (["call", DEV_A, "dxGetAbout", "{"], "not valid JSON"),
    ],
)
def test_cli_call_errors(served, args, message):
    _, _, control = served
    failed = _cli(*args, "--control-port", str(control))
    assert failed.returncode != 0 and message in failed.stderr


def test_cli_call_exit_status_and_late_answers(served, fake_agents):
    _, port, control = served

    def reply_then_error(request):
        rid = request["id"]
        return [{"jsonrpc": "2.0", "id": rid, "result": {"deviceId": DEV_A}},
                {"jsonrpc": "2.0", "id": rid, "error": {"deviceId": DEV_A, "code": 3, "message": "m", "data": ""}}]

    def refuse(request):
        return [{"jsonrpc": "2.0", "id": request["id"],
                 "error": {"deviceId": DEV_A, "code": -32601, "message": "The method is not available", "data": ""}}]

    fake_agents(port, DEV_A, handlers={"dxSetNetworkSettings": reply_then_error, "dxFoo": refuse})
    cp = str(control)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and DEV_A not in _cli("devices", "--control-port", cp).stdout:
        time.sleep(0.1)
    late = _cli("call", DEV_A, "dxSetNetworkSettings", "--linger", "5", "--json", "--control-port", cp)
    assert [a["error"]["code"] for a in json.loads(late.stdout)["late"]] == [3]
    refused = _cli("call", DEV_A, "dxFoo", "--control-port", cp)
    assert refused.returncode == 1
    assert refused.stdout.startswith("error -32601: The method is not available")


def test_control_interface_refuses_foreign_hosts_and_form_posts(served):
    import http.client

    _, _, control = served
    conn = http.client.HTTPConnection("127.0.0.1", control, timeout=5)
    conn.request("GET", "/devices", headers={"Host": "evil.example:80"})
    assert conn.getresponse().status == 403
    conn = http.client.HTTPConnection("127.0.0.1", control, timeout=5)
    conn.request("POST", "/call", body="device=x&method=dxResetDevice",
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert conn.getresponse().status == 415


def test_cli_without_a_service_says_so(free_port):
    failed = _cli("devices", "--control-port", str(free_port()))
    assert failed.returncode == 1 and "cannot reach the service" in failed.stderr


def test_status_updates_and_events_are_waited_for_element_by_element(devcloud, fake_agents):
    a = fake_agents(devcloud.port, DEV_A)
    devcloud.wait_for_device(DEV_A)
    mark = devcloud.mark()
    a.notify("dsLogStatusUpdates", {"updates": [{"systemUptime": "1"}, {"systemUptime": "2"}]})
    a.notify("dsEventNotifications", {"events": [{"id": 1, "message": "a"}]})
    a.notify("dsEventNotifications", {"events": [{"id": 2, "message": "b"}, {"id": 3, "message": "c"}]})
    updates = devcloud.wait_for_status_updates(DEV_A, 2, timeout=5, after=mark)
    assert [u["systemUptime"] for u in updates] == ["1", "2"]
    events = devcloud.wait_for_device_events(DEV_A, 3, timeout=5, after=mark)
    assert [e["id"] for e in events] == [1, 2, 3]
    assert devcloud.wait_for_device_events(DEV_A, 1, timeout=5, after=mark, pred=lambda e: e["message"] == "c")
    with pytest.raises(TimeoutError):
        devcloud.wait_for_status_updates(DEV_A, 3, timeout=0.3, after=mark)


def test_cli_watch_shows_each_notification_element(served, fake_agents):
    proc, port, control = served
    cp = str(control)
    agent = fake_agents(port, DEV_A)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "tarq-protocol" not in _cli("devices", "--control-port", cp).stdout:
        time.sleep(0.1)
    watchers = {
        fmt: subprocess.Popen(
            [sys.executable, "-m", "tools.devcloud", "watch", "--notifications", "--history", "--count", "3",
             "--control-port", cp, *extra],
            cwd=REPO, stdout=subprocess.PIPE, text=True,
        )
        for fmt, extra in (("text", []), ("json", ["--json"]))
    }
    # --history: the watchers see every notification however late they start (a loaded machine may take
    # longer than any fixed pause to start Python), and this device sends no others.
    agent.notify("dsLogStatusUpdates", {"updates": [{
        "dateTime": "2024-01-05T13:45:10+00:00", "systemUptime": "0 days 00:01:02", "mibChecksum": "0123456789abcdef",
        "budgetUtilization": "12", "powerConsumption": 45.3, "temperature": 41.5,
        "portsStatus": [{"linkSpeed": "1Gbps"}, {"linkSpeed": "NOT CONNECTED"}]}]})
    assert _cli("call", DEV_A, "dxGetAbout", "--control-port", cp).returncode == 0  # not a notification: not shown
    agent.notify("dsEventNotifications", {"events": [
        {"id": 7, "dateTime": "2024-01-05T13:45:10", "level": "Notice", "message": "UPDOWN:Port 3 link up"},
        {"id": 8, "dateTime": "2024-01-05T13:45:11", "level": "Error", "message": "x"}]})
    text = watchers["text"].communicate(timeout=20)[0].splitlines()
    assert len(text) == 3, text
    assert text[0].endswith("status 2024-01-05T13:45:10+00:00  up 0 days 00:01:02  PoE 12% 45.3 W  41.5 C  "
                            "links 1/2  mib 01234567")
    assert DEV_A in text[1] and text[1].endswith("event #7 2024-01-05T13:45:10  Notice  UPDOWN:Port 3 link up")
    lines = [json.loads(line) for line in watchers["json"].communicate(timeout=20)[0].splitlines()]
    assert [(line["kind"], line["device"]) for line in lines] == [("status", DEV_A), ("event", DEV_A), ("event", DEV_A)]
    assert lines[2]["event"]["id"] == 8


# -- the service as its users meet it ----------------------------------------------------
def _finish(proc: subprocess.Popen) -> str:
    """Stops a `serve` started by `served` and returns the rest of what it printed."""
    proc.terminate()
    return proc.communicate(timeout=15)[0]


def _wait_listed(control: int, device: str = DEV_A) -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and device not in _cli("devices", "--control-port", str(control)).stdout:
        time.sleep(0.1)


@pytest.mark.parametrize("taken", ["agent", "control"])
def test_second_serve_on_a_taken_port_says_which_and_how_to_pick_another(served, free_port, taken):
    _, port, control = served
    ports = {"agent": ["--port", str(port), "--control-port", str(free_port())],
             "control": ["--port", str(free_port()), "--control-port", str(control)]}[taken]
    second = _cli("serve", *ports, timeout=20)
    assert second.returncode == 1
    option = "--port" if taken == "agent" else "--control-port"
    busy = port if taken == "agent" else control
    assert f"{taken} port {busy} " in second.stderr and "already in use" in second.stderr, second.stderr
    assert f"{option} 0 for any free port" in second.stderr
    assert "Traceback" not in second.stderr


def _has_ipv6_loopback() -> bool:
    shown = subprocess.run(["ip", "-6", "addr", "show", "lo"], capture_output=True, text=True)
    return "inet6 ::1/128" in shown.stdout


def test_serve_on_the_ipv6_loopback_prints_a_url_with_brackets(free_port, fake_agents):
    if not _has_ipv6_loopback():
        pytest.skip("the loopback interface has no ::1 (IPv6 off on this machine)")
    control = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "tools.devcloud", "serve", "--host", "::1", "--port", "0", "--control-port", str(control)],
        cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    try:
        banner = proc.stdout.readline()
        match = re.search(r"agents connect to ws://\[::1\]:(\d+)/$", banner.strip())
        assert match, banner
        fake_agents(int(match.group(1)), DEV_A, host="::1")
        _wait_listed(control)
        listed = json.loads(_cli("devices", "--json", "--control-port", str(control)).stdout)
        assert listed[0]["remote"].startswith("[::1]:")
    finally:
        proc.terminate()
        proc.wait(10)


def _nested(depth: int) -> str:
    return '{"a":' + "[" * depth + "]" * depth + "}"


def test_call_takes_params_from_the_command_line_a_file_or_stdin(served, fake_agents, tmp_path):
    _, port, control = served
    fake_agents(port, DEV_A)
    _wait_listed(control)
    params = {"version": 0, "name": "ünï"}
    (tmp_path / "p.json").write_text(json.dumps(params), encoding="utf-8")
    for source, stdin in ((json.dumps(params), None), ("@" + str(tmp_path / "p.json"), None), ("-", json.dumps(params))):
        done = subprocess.run(
            [sys.executable, "-m", "tools.devcloud", "call", DEV_A, "dxGetAbout", source, "--json",
             "--control-port", str(control)],
            cwd=REPO, input=stdin, capture_output=True, text=True, timeout=20,
        )
        assert done.returncode == 0, (source, done.stderr)
        assert json.loads(done.stdout)["answer"]["result"]["echo"] == {"deviceId": DEV_A, **params}, source


@pytest.mark.parametrize(
    "params, stdin, message",
    [
        ("@/nonexistent/params.json", None, "cannot read PARAMS from /nonexistent/params.json"),
        ("-", "[1]", "standard input must be a JSON object"),
        ("-", _nested(100000), "standard input is nested too deeply to read"),
        ("-", "{", "standard input is not valid JSON"),
    ],
    ids=["missing-file", "not-an-object", "too-deep", "not-json"],
)
def test_call_params_errors_from_a_file_or_stdin(served, params, stdin, message):
    _, _, control = served
    failed = subprocess.run(
        [sys.executable, "-m", "tools.devcloud", "call", DEV_A, "dxGetAbout", params, "--control-port", str(control)],
        cwd=REPO, input=stdin, capture_output=True, text=True, timeout=20,
    )
    assert failed.returncode == 2 and message in failed.stderr, failed.stderr
    assert "Traceback" not in failed.stderr


def test_oversized_call_is_refused_before_it_is_sent(served, fake_agents, tmp_path):
    from tools.devcloud.control import MAX_BODY

    _, port, control = served
    agent = fake_agents(port, DEV_A)
    _wait_listed(control)
    big = tmp_path / "big.json"
    big.write_text(json.dumps({"pad": "x" * (MAX_BODY + 1)}))
    failed = _cli("call", DEV_A, "dxGetAbout", f"@{big}", "--control-port", str(control), timeout=60)
    assert failed.returncode == 1 and f"the control interface takes at most {MAX_BODY}" in failed.stderr
    assert agent.received == []


def test_hostile_control_requests_get_clear_answers_and_the_service_no_traceback(served, fake_agents):
    import http.client

    proc, port, control = served
    agent = fake_agents(port, DEV_A)
    _wait_listed(control)

    def ask(method: str, path: str, body: bytes | None = None, headers: dict | None = None):
        conn = http.client.HTTPConnection("127.0.0.1", control, timeout=10)
        conn.request(method, path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())["error"]

    assert ask("POST", "/call", _nested(100000).encode()) == (400, "body is nested too deeply to read")
    status, error = ask("POST", "/call", b"{}", {"Content-Length": str(10**12)})
    assert status == 413 and "the limit is" in error
    for query in ("after=nan", "after=1e400", "wait=inf"):
        assert ask("GET", "/events?" + query)[0] == 400, query
    # A frame deeper than any parser follows, from the device: logged as text.
    agent.send_text("[" * 100000 + "]" * 100000)
    agent.send_text(json.dumps({"jsonrpc": "2.0", "method": "dsEventNotifications", "params": {"events": []}}))
    watched = _cli("watch", "--history", "--count", "3", "--control-port", str(control))
    assert watched.returncode == 0 and "(not a JSON object) [[[[" in watched.stdout
    assert _cli("call", DEV_A, "dxGetAbout", "--control-port", str(control)).returncode == 0
    assert "Traceback" not in _finish(proc)


def test_a_control_client_that_leaves_early_gets_one_line_not_a_traceback(served, fake_agents):
    proc, port, control = served
    agent = fake_agents(port, DEV_A, handlers={"dxResetDevice": lambda request: []})  # never answers
    _wait_listed(control)
    leaver = subprocess.Popen(
        [sys.executable, "-m", "tools.devcloud", "call", DEV_A, "dxResetDevice", "--timeout", "2",
         "--control-port", str(control)],
        cwd=REPO, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    agent.wait_for(lambda: any("dxResetDevice" in text for text in agent.received))
    leaver.kill()
    leaver.wait()
    time.sleep(3)  # past the call's time-out, when its answer is due
    assert _cli("call", DEV_A, "dxGetAbout", "--control-port", str(control)).returncode == 0
    out = _finish(proc)
    assert "Traceback" not in out
    assert re.search(r"control client 127\.0\.0\.1:\d+ left before its answer to POST /call was sent", out), out


def test_a_request_the_agent_drops_ends_the_wait_with_the_close(agent, devcloud):
    from conftest import DEFAULT_MAC
    from tools.devcloud import ConnectionClosedBeforeAnswer
    from tools.devcloud.control import ControlServer

    started = time.monotonic()
    with pytest.raises(ConnectionClosedBeforeAnswer) as dropped:
        devcloud.call(DEFAULT_MAC, "dxGetAbout", {"pad": "x" * 40000}, timeout=30)
    assert time.monotonic() - started < 10
    assert dropped.value.close_code == 1005
    assert "closed before request" in str(dropped.value) and "33792 bytes the agent reads" in str(dropped.value)

    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=30)
    control = ControlServer(devcloud, 0).start()
    try:
        failed = _cli("call", DEFAULT_MAC, "dxGetAbout", json.dumps({"pad": "y" * 40000}), "--timeout", "30",
                      "--control-port", str(control.port), timeout=60)
        assert failed.returncode == 1
        assert "connection #2 of" in failed.stderr and "close code 1005" in failed.stderr, failed.stderr
        devcloud.wait_for_connections(DEFAULT_MAC, 3, timeout=30)
        assert "result" in devcloud.call(DEFAULT_MAC, "dxGetAbout", timeout=20)
    finally:
        control.stop()


SECRET = "s3cr3t-Pw"


def _system_settings(request):
    return [{"jsonrpc": "2.0", "id": request["id"],
             "result": {"deviceId": DEV_A, "adminUsername": "admin", "adminPassword": SECRET}}]


@pytest.mark.parametrize("show", [False, True])
def test_call_and_watch_mask_the_admin_password_unless_asked(served, fake_agents, show):
    _, port, control = served
    fake_agents(port, DEV_A, handlers={"swxGetSystemSettings": _system_settings})
    _wait_listed(control)
    cp = ["--control-port", str(control), *(["--show-password"] if show else [])]
    outputs = [
        _cli("call", DEV_A, "swxGetSystemSettings", *cp).stdout,
        _cli("call", DEV_A, "swxSetSystemSettings", json.dumps({"adminPassword": SECRET}), "--json", *cp).stdout,
        _cli("watch", "--history", "--count", "4", *cp).stdout,
        _cli("watch", "--history", "--count", "4", "--json", *cp).stdout,
    ]
    for out in outputs:
        assert "adminPassword" in out
        assert (SECRET in out) == show, out
        assert ("********" in out) != show, out


def test_an_answer_sent_on_the_next_connection_still_ends_the_wait(devcloud, fake_agents):
    from tools.devcloud import ConnectionClosedBeforeAnswer

    first = fake_agents(devcloud.port, DEV_A, handlers={"dxGetAbout": lambda request: []})
    devcloud.wait_for_device(DEV_A)
    rid, mark = devcloud.request(DEV_A, "dxGetAbout")
    first.wait_for(lambda: first.received)
    first.close()  # as the agent does when its connection breaks with the answer still queued
    devcloud.wait_for_disconnect(DEV_A)
    second = fake_agents(devcloud.port, DEV_A, handlers={"dxResetDevice": lambda request: []})
    second.send_json({"jsonrpc": "2.0", "id": rid, "result": {"deviceId": DEV_A}})
    assert devcloud.wait_answer(rid, timeout=20, after=mark)["result"] == {"deviceId": DEV_A}

    # Nothing follows on the next connection: the wait ends with the close, well before its time-out.
    rid, mark = devcloud.request(DEV_A, "dxResetDevice")
    second.wait_for(lambda: second.received)
    second.close()
    started = time.monotonic()
    with pytest.raises(ConnectionClosedBeforeAnswer) as closed:
        devcloud.wait_answer(rid, timeout=60, after=mark)
    assert time.monotonic() - started < 15
    assert closed.value.connection == 2 and closed.value.close_code == 1005


def _plain_http_request(port: int) -> None:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n")
        s.recv(256)  # the server's alert or its close


def _untrusting_tls_client(port: int) -> None:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # trusts no CA: refuses the certificate
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        with pytest.raises(ssl.SSLCertVerificationError):
            context.wrap_socket(s, server_hostname="localhost")


@pytest.mark.parametrize(
    "client, reason",
    [
        (_plain_http_request, "a plain ws:// client on the wss port (it sent HTTP where TLS was expected)"),
        (_untrusting_tls_client, "TLS handshake failed: TLSV1_ALERT_UNKNOWN_CA"),
    ],
    ids=["plain-ws", "certificate-refused"],
)
def test_a_failed_tls_handshake_is_logged(devcloud_tls, client, reason):
    client(devcloud_tls.port)
    deadline = time.monotonic() + 5
    while not (refused := devcloud_tls.events(kinds=["refused"])) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [e.detail.get("reason") for e in refused] == [reason]


def _tls_clients(cloud, certs, fake_agents, devices) -> list[threading.Thread]:
    """Started threads that each connect one device over wss://."""
    options = {"ssl_context": client_context(certs.ca), "server_hostname": "localhost"}
    threads = [threading.Thread(target=fake_agents, args=(cloud.port, d), kwargs=options) for d in devices]
    for thread in threads:
        thread.start()
    return threads


def test_a_stalled_tls_handshake_takes_one_slot_and_the_others_use_the_rest(devcloud_factory, certs, fake_agents):
    cloud = devcloud_factory(tls=certs.server, max_handshakes=2)
    with socket.create_connection(("127.0.0.1", cloud.port)):  # TCP, then silence
        for thread in _tls_clients(cloud, certs, fake_agents, [DEV_A, DEV_B, DEV_C]):
            thread.join(15)
        assert {d["device"] for d in cloud.devices()} == {DEV_A, DEV_B, DEV_C}


def test_tls_clients_past_the_bound_wait_their_turn_in_the_backlog(devcloud_factory, certs, fake_agents):
    """With one handshake at a time and a client holding it, the others wait
    unserved; one that gives up meanwhile is closed without a handshake, and
    the rest connect once the slot is free."""
    cloud = devcloud_factory(tls=certs.server, max_handshakes=1)
    stalled = socket.create_connection(("127.0.0.1", cloud.port))
    socket.create_connection(("127.0.0.1", cloud.port)).close()
    threads = _tls_clients(cloud, certs, fake_agents, [DEV_A, DEV_B])
    time.sleep(0.5)
    assert cloud.devices() == []
    stalled.close()
    for thread in threads:
        thread.join(15)
    assert {d["device"] for d in cloud.devices()} == {DEV_A, DEV_B}
    assert [e.detail.get("reason") for e in cloud.events(kinds=["refused"])] == [LEFT_BEFORE_HANDSHAKE]


def test_control_answers_with_descriptors_past_1023(devcloud, fake_agents):
    """A service with a fleet connected holds thousands of sockets, so the control
    connection's descriptor is past what select() takes; its answers still come."""
    import resource

    from tools.devcloud.control import ControlClient, ControlServer

    about = {"dxGetAbout": lambda request: [{"jsonrpc": "2.0", "id": request["id"], "result": {"deviceId": DEV_A}}]}
    fake_agents(devcloud.port, DEV_A, handlers=about)
    devcloud.wait_for_device(DEV_A)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 1200:
        pytest.skip(f"the descriptor limit ({hard}) is below the fleet's")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
    fillers = []
    control = ControlServer(devcloud, 0).start()
    try:
        while not fillers or fillers[-1] < 1100:  # as a fleet's connections would
            fillers.append(os.open(os.devnull, os.O_RDONLY))
        client = ControlClient(control.port, timeout=20)
        assert [d["device"] for d in client.devices()] == [DEV_A]
        assert client.call(DEV_A, "dxGetAbout", None, timeout=10)["answer"]["result"] == {"deviceId": DEV_A}
    finally:
        control.stop()
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("cert, device", [
    ({"subject": ((("commonName", "00:11:22:33:44:55"),),)}, "00:11:22:33:44:55"),
    # Only the SAN names it: the URN's twelve digits, as a MAC.
    ({"subject": ((("commonName", "switch 7"),),), "subjectAltName": (("URI", "urn:dev:mac:0a1b2c3d4e5f"),)},
     "0a:1b:2c:3d:4e:5f"),
    ({"subject": ((("commonName", "switch 7"),),), "subjectAltName": (("DNS", "0a1b2c3d4e5f"),)}, None),
    ({"subjectAltName": (("URI", "urn:dev:mac:0a1b2c3d4e"),)}, None),
    ({}, None),
], ids=["CN", "SAN URN", "DNS name", "short URN", "nothing"])
def test_the_device_a_client_certificate_names(cert, device):
    assert certs.device_of_certificate(cert) == device

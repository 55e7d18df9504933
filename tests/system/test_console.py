"""The development cloud service's console port: OpenMetrics at /metrics,
read with the client library's own parser, and the console's JSON interface
(paging and filtering a fleet-sized device list, the loopback and JSON rules)."""

import json
import urllib.error
import urllib.request

import pytest
from conftest import DEFAULT_MAC
from fakeagent import FakeAgent
from prometheus_client.openmetrics.parser import text_string_to_metric_families

from tools.devcloud.console import Console
from tools.devcloud.metrics import Metrics


@pytest.fixture
def console(devcloud):
    started = Console(devcloud, 0).start()
    yield started
    started.stop()


def _get(console, path, host=None):
    request = urllib.request.Request(console.url.rstrip("/") + path, headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.headers.get("Content-Type"), exc.read().decode()


def _post(console, path, body: bytes, content_type="application/json"):
    request = urllib.request.Request(console.url.rstrip("/") + path, data=body, method="POST",
                                     headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as exc:
        return exc.code, json.loads(exc.read())


def _samples(text: str) -> dict:
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def test_metrics_follow_a_real_agent(devcloud, console, agent_factory, device_root):
    (device_root / "sim").mkdir(exist_ok=True)
    (device_root / "sim" / "state.json").write_text(json.dumps({"cloud": {"frequency": 5}}))
    agent = agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    devcloud.wait_for_notification(DEFAULT_MAC, "dsLogStatusUpdates", timeout=20)
    assert "result" in devcloud.call(DEFAULT_MAC, "dxGetAbout")
    assert devcloud.call(DEFAULT_MAC, "dxNoSuchMethod")["error"]["code"] == -32601
    devcloud.disconnect(DEFAULT_MAC, 1001)  # the agent reconnects at once
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=20)

    status, content_type, text = _get(console, "/metrics")
    assert status == 200 and content_type == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert text.endswith("# EOF\n")
    m = _samples(text)  # the parser refuses anything that breaks the format
    assert m[("tarq_devcloud_devices_connected", ())] == 1
    assert m[("tarq_devcloud_connections_total", (("kind", "first"),))] == 1
    assert m[("tarq_devcloud_connections_total", (("kind", "reconnect"),))] == 1
    # The agent answers the service's close frame with a bare one: the close is counted by what came back.
    assert m[("tarq_devcloud_connection_closes_total", (("cause", "no_status"),))] == 1
    assert m[("tarq_devcloud_request_round_trip_seconds_count", (("method", "dxGetAbout"),))] == 1
    assert m[("tarq_devcloud_request_round_trip_seconds_bucket", (("le", "+Inf"), ("method", "dxGetAbout")))] == 1
    assert m[("tarq_devcloud_request_errors_total", (("code", "-32601"),))] == 1
    assert m[("tarq_devcloud_notifications_total", (("kind", "dsLogStatusUpdates"),))] >= 1
    assert m[("tarq_devcloud_requests_pending", ())] == 0
    agent.stop()


def test_metrics_labels_stay_bounded_whatever_a_device_sends(devcloud):
    """One client sends 20,000 method names and error codes of its own (and is
    asked 300 made-up methods): each label keeps to the agent's methods,
    its codes and "other", and the scrape stays small."""
    agent = FakeAgent(devcloud.port, DEFAULT_MAC).connect()
    try:
        devcloud.wait_for_device(DEFAULT_MAC, timeout=10)
        metrics = Metrics(devcloud)  # made on a running service: counts from its start
        for n in range(20_000):
            agent.send_text(json.dumps({"jsonrpc": "2.0", "method": f"dsMade{n}", "params": {}}))
            agent.send_text(json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": 40_000 + n, "message": "x"}}))
        agent.send_text(json.dumps({"jsonrpc": "2.0", "method": "dsLogStatusUpdates", "params": {"updates": []}}))
        agent.send_text(json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": 8, "message": "platform"}}))
        devcloud.wait_for_message(lambda e: (e.error or {}).get("code") == 8, timeout=60)
        for n in range(300):
            devcloud.request(DEFAULT_MAC, f"swxMade{n}")
        devcloud.call(DEFAULT_MAC, "dxGetAbout")  # answered in order: after every one before it
        text = metrics.exposition().decode()
        assert len(text) < 40_000, len(text)
        labels = {}
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                for name, value in sample.labels.items():
                    labels.setdefault((family.name, name), set()).add(value)
        assert labels[("tarq_devcloud_notifications", "kind")] == {"other", "dsLogStatusUpdates"}
        assert labels[("tarq_devcloud_request_errors", "code")] == {"other", "8"}
        assert _samples(text)[("tarq_devcloud_request_errors_total", (("code", "other"),))] == 20_000
        assert _samples(text)[("tarq_devcloud_connections_total", (("kind", "first"),))] == 1
        assert labels[("tarq_devcloud_request_round_trip_seconds", "method")] == {"other", "dxGetAbout"}
    finally:
        agent.close()


def test_device_list_pages_and_filters_a_fleet(devcloud, console):
    # Sixty devices, the last ten of which go away: three pages of 25.
    agents = [FakeAgent(devcloud.port, f"02:7A:00:00:00:{n:02X}").connect() for n in range(60)]
    try:
        for a in agents:
            devcloud.wait_for_device(a.device_id, timeout=10)
        for a in agents[50:]:
            a.close()
            devcloud.wait_for_disconnect(a.device_id, timeout=10)
        pages = [json.loads(_get(console, f"/api/devices?offset={o}&limit=25")[2]) for o in (0, 25, 50)]
        assert [p["total"] for p in pages] == [60] * 3 and pages[0]["connected"] == 50
        listed = [d["device"] for p in pages for d in p["devices"]]
        assert listed == sorted(a.device_id for a in agents)
        cases = [("filter=:3&state=", 12), ("filter=:3&state=connected", 2), ("state=disconnected", 10),
                 ("filter=7a:00:00:00:1", 16), ("filter=nothing", 0)]
        for query, total in cases:
            assert json.loads(_get(console, f"/api/devices?{query}")[2])["total"] == total, query
        view = json.loads(_get(console, "/api/device?id=02:7A:00:00:00:3B")[2])
        assert view["device"]["connected"] is False and view["device"]["connections"] == 1
    finally:
        for a in agents:
            a.close()


@pytest.mark.parametrize("path,host,status", [
    ("/", "evil.example:80", 403),            # a DNS-rebinding page reaches us under another name
    ("/metrics", "evil.example", 403),
    ("/api/devices?offset=x", None, 400),
    ("/api/device?id=nobody", None, 404),
    ("/api/switch?id=nobody", None, 404),
    ("/nowhere", None, 404),
])
def test_console_refuses_what_it_must(console, path, host, status):
    assert _get(console, path, host)[0] == status


@pytest.mark.parametrize("body,content_type,status,complaint", [
    (b'{"device":"x","method":"dxGetAbout"}', "text/plain", 415, "JSON body"),  # a cross-site form post
    (b"{", "application/json", 400, "not valid JSON"),
    (b"[1]", "application/json", 400, "JSON object"),
    (b'{"device":"x","method":""}', "application/json", 400, "non-empty"),
    (b'{"device":"x","method":"m","params":[1]}', "application/json", 400, "params"),
    (b'{"device":"x","method":"m","timeout":1e9}', "application/json", 400, "timeout"),
    (b'{"device":"02:00:00:00:00:09","method":"dxGetAbout"}', "application/json", 404, "not"),
])
def test_console_call_rejects_bad_requests(console, body, content_type, status, complaint):
    got, answer = _post(console, "/api/call", body, content_type)
    assert got == status
    assert complaint in (answer.get("error") or answer.get("failure"))


@pytest.mark.parametrize("path,body,status,complaint", [
    ("/api/agent-port", b'{"open": "no"}', 400, "open must be"),
    ("/api/agent-port", b'{"open": true, "backlog": 0}', 400, "backlog"),
    ("/api/agents", b'{"reconnects": [1]}', 400, "JSON objects"),
    ("/api/identify", b'{"device": ""}', 400, "device"),
    ("/api/identify", b'{"device": "02:00:00:00:00:09"}', 404, "not connected"),
])
def test_console_actions_reject_bad_requests(console, path, body, status, complaint):
    got, answer = _post(console, path, body)
    assert got == status and complaint in answer["error"]

"""Status updates and event notifications over the wire: the real agent on a
simulated switch, the development cloud service receiving what it pushes."""

from __future__ import annotations

import time
from pathlib import Path

from conftest import DEFAULT_MAC, set_fault

STATUS = "dsLogStatusUpdates"
EVENTS = "dsEventNotifications"


def set_frequency(devcloud, seconds: int) -> None:
    answer = devcloud.call(DEFAULT_MAC, "dxSetStatusUpdateFrequency", {"frequency": seconds})
    assert "result" in answer, answer


def status_times(devcloud, after: int) -> list[float]:
    return [e.time for e in devcloud.notifications(DEFAULT_MAC, STATUS, after)]


def log_line(n: int, tag: str = "%SYS-5-TEST") -> str:
    return f"5;Jan 05 2024 13:45:{n % 60:02d};{tag}:line {n}\n"


def append_log(device_root: Path, text: str) -> None:
    (device_root / "var" / "log").mkdir(parents=True, exist_ok=True)
    with open(device_root / "var" / "log" / "ram.log", "a") as log:
        log.write(text)


def test_status_updates_follow_the_frequency(agent, devcloud):
    for seconds in (1, 3):
        mark = devcloud.mark()
        set_frequency(devcloud, seconds)
        updates = devcloud.wait_for_status_updates(DEFAULT_MAC, 3, timeout=4 * seconds + 5, after=mark)
        times = status_times(devcloud, mark)
        gaps = [b - a for a, b in zip(times[1:], times[2:])]
        # One object per notification while the service is heard, a period apart.
        assert all(abs(gap - seconds) < 0.8 for gap in gaps), (seconds, gaps)
        first = devcloud.notifications(DEFAULT_MAC, STATUS, mark)[0].data
        assert list(first) == ["jsonrpc", "method", "params"] and "id" not in first
        assert list(first["params"]) == ["deviceId", "updates"]
        assert first["params"]["deviceId"] == DEFAULT_MAC
        assert list(updates[0])[:3] == ["dateTime", "systemUptime", "mibChecksum"]
        assert len(updates[0]["portsStatus"]) == 18

    set_frequency(devcloud, 0)
    time.sleep(1.5)  # a period already counted may still end
    mark = devcloud.mark()
    time.sleep(4)
    assert devcloud.status_updates(DEFAULT_MAC, mark) == []

    set_frequency(devcloud, 2)
    devcloud.wait_for_status_updates(DEFAULT_MAC, 1, timeout=6, after=mark)


def test_status_request_answers_with_the_summary(agent, devcloud):
    answer = devcloud.call(DEFAULT_MAC, "swxGetStatus")
    result = answer["result"]
    assert list(result) == ["deviceId", "dateTime", "systemUptime", "budgetUtilization", "powerConsumption",
                            "temperature", "portsStatus"]
    assert [p["port"] for p in result["portsStatus"]] == list(range(1, 19))


def test_silent_service_gets_the_newest_ten_of_each_afterwards(agent_factory, devcloud_factory, device_root):
    # No pings: the agent hears nothing between the test's own requests.
    cloud = devcloud_factory(ping_interval=None)
    agent_factory(cloud.url, DEFAULT_MAC)
    cloud.wait_for_device(DEFAULT_MAC, timeout=20)
    set_frequency(cloud, 1)
    heard = time.monotonic()
    cloud.wait_for_status_updates(DEFAULT_MAC, 2, timeout=5)
    time.sleep(max(0.0, heard + 27 - time.monotonic()))
    mark = cloud.mark()
    append_log(device_root, "".join(log_line(n) for n in range(1, 16)))
    # 12 periods and more pass in silence (the agent drops the link only after 40 s).
    time.sleep(max(0.0, heard + 37 - time.monotonic()))
    assert cloud.notifications(DEFAULT_MAC, after=mark) == []

    answer = cloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")
    assert answer["result"]["frequency"] == 1
    append_log(device_root, log_line(16))
    updates = cloud.wait_for_status_updates(DEFAULT_MAC, 1, timeout=5, after=mark)
    first = cloud.notifications(DEFAULT_MAC, STATUS, mark)[0]
    assert len(first.params["updates"]) == 10, first.text
    uptimes = [u["systemUptime"] for u in updates[:10]]
    assert uptimes == sorted(uptimes) and len(set(uptimes)) == 10

    events = cloud.wait_for_device_events(DEFAULT_MAC, 10, timeout=8, after=mark)
    notification = cloud.notifications(DEFAULT_MAC, EVENTS, mark)[0]
    assert [e["message"] for e in notification.params["events"]] == [f"TEST:line {n}" for n in range(7, 17)]
    ids = [e["id"] for e in events[:10]]
    assert ids == list(range(ids[0], ids[0] + 10))


def test_status_thread_failure_sends_one_error_and_stops(agent, devcloud, device_root):
    set_frequency(devcloud, 1)
    devcloud.wait_for_status_updates(DEFAULT_MAC, 1, timeout=5)
    mark = devcloud.mark()
    set_fault(device_root, {"sal_board_temperature_get": 9})
    error = devcloud.wait_for_message(lambda e: e.error is not None, timeout=5, after=mark)
    assert "id" not in error.data and error.error["code"] == 9, error.text
    settled = devcloud.mark()
    time.sleep(3)
    assert devcloud.status_updates(DEFAULT_MAC, settled) == []
    assert [e for e in devcloud.messages(DEFAULT_MAC, mark) if e.error is not None] == [error]
    # The request fails the same way but the agent goes on answering.
    assert devcloud.call(DEFAULT_MAC, "swxGetStatus")["error"]["code"] == 9
    set_fault(device_root, {})
    assert "result" in devcloud.call(DEFAULT_MAC, "swxGetStatus")


def test_events_in_order_from_one_and_none_lost_or_repeated_across_a_restart(agent_factory, devcloud, device_root):
    append_log(device_root, log_line(1) + log_line(2))
    first = agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    events = devcloud.wait_for_device_events(DEFAULT_MAC, 2, timeout=8)
    assert [(e["id"], e["message"], e["level"]) for e in events] == [
        (1, "TEST:line 1", "Notice"), (2, "TEST:line 2", "Notice")]
    assert events[0]["dateTime"] == "2024-01-05T13:45:01"

    mark = devcloud.mark()
    append_log(device_root, log_line(3) + log_line(4, "SYSTEM"))
    events = devcloud.wait_for_device_events(DEFAULT_MAC, 2, timeout=8, after=mark)
    assert [(e["id"], e["message"]) for e in events] == [(3, "TEST:line 3"), (4, "line 4")]
    assert (device_root / "tmp" / "last_log").read_text() == log_line(4, "SYSTEM").rstrip("\n")

    first.stop()
    devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=10)
    append_log(device_root, log_line(5) + log_line(6))
    mark = devcloud.mark()
    agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=20)
    events = devcloud.wait_for_device_events(DEFAULT_MAC, 2, timeout=8, after=mark)
    time.sleep(3.5)  # a further pass reports nothing more
    events = devcloud.device_events(DEFAULT_MAC, mark)
    assert [(e["id"], e["message"]) for e in events] == [(1, "TEST:line 5"), (2, "TEST:line 6")]

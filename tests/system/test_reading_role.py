"""Who reads the socket. While the command loop has nothing queued it reads
the next request itself, so a round trip wakes one thread, not the frame
reader and then the command loop; a request that runs long gives the reading
back to the frame reader within 50 ms, so pings, the 10001 answers and the
service's close are still read while it runs."""

from __future__ import annotations

import time
from pathlib import Path

from conftest import DEFAULT_MAC
from wire import PROTOCOL_TIMEOUT, HeldCommandLoop


def switches(pid: int, name: str) -> int:
    """Voluntary context switches of the agent's thread called name: one
    for each time it went to sleep. The frame threads start just after the
    connection opens: a slow (sanitizer) build may not have named them yet."""
    deadline = time.monotonic() + PROTOCOL_TIMEOUT
    while time.monotonic() < deadline:
        for task in Path(f"/proc/{pid}/task").iterdir():
            if (task / "comm").read_text().strip() == name:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        return int(line.split()[1])
        time.sleep(0.05)
    raise AssertionError(f"no thread {name} in agent {pid}")


def reader_sleeps_over(devcloud, pid: int, requests: int) -> int:
    """How often the frame reader slept while `requests` requests were
    answered one after the other."""
    before = switches(pid, "tarq-reader")
    for _ in range(requests):
        assert "result" in devcloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")
    return switches(pid, "tarq-reader") - before


def test_one_request_at_a_time_never_wakes_the_frame_reader(agent, devcloud):
    reader_sleeps_over(devcloud, agent.pid, 3)  # the reading moves to the command loop
    # Handed through the frame reader, each request woke it (200 or more).
    assert reader_sleeps_over(devcloud, agent.pid, 200) <= 5


def test_a_long_request_gives_the_reading_back_and_the_command_loop_takes_it_again(
        devcloud, agent_factory, device_root):
    # The 10001 answers while such a request runs: test_request_path.py.
    held = HeldCommandLoop(device_root)
    held.prepare()
    started = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    reader_sleeps_over(devcloud, started.pid, 3)
    held.arm()
    busy, mark = devcloud.request(DEFAULT_MAC, "dxGetNetworkSettings")
    held.wait_held()  # inside a request the command loop read itself
    assert devcloud.ping(DEFAULT_MAC, b"still there", timeout=5)
    queued = devcloud.request(DEFAULT_MAC, "dxGetStatusUpdateFrequency")[0]
    held.release("192.0.2.54")
    assert devcloud.wait_answer(busy, after=mark)["result"]["dnsServer1"] == "192.0.2.54"
    assert "result" in devcloud.wait_answer(queued, after=mark)

    reader_sleeps_over(devcloud, started.pid, 3)
    assert reader_sleeps_over(devcloud, started.pid, 100) <= 5


def test_a_drop_while_the_command_loop_reads_is_a_reconnection(agent, devcloud):
    reader_sleeps_over(devcloud, agent.pid, 3)
    devcloud.abort(DEFAULT_MAC)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=PROTOCOL_TIMEOUT)
    assert reader_sleeps_over(devcloud, agent.pid, 50) <= 5

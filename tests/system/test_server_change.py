"""dxSetCloudServerUrl end to end: the answer on the old server, then the move
to the stored URL with the stored port, quietly (no close or reconnection
acknowledgement); a stored URL that names no server, which leaves the agent
offline without burning CPU until the next URL-change signal; and the return
to the last server that completed a handshake when the new one completes none
in time (TARQ_SIM_FALLBACK_SECONDS shortens the 10 minutes)."""

from __future__ import annotations

import json
import signal
import time

import pytest

from conftest import DEFAULT_MAC, edit_state
from wire import PROTOCOL_TIMEOUT, RETRY_WINDOW, HeldCommandLoop, cpu_seconds


@pytest.mark.parametrize("old_tls, new_tls", [(False, False), (False, True), (True, False)],
                         ids=["ws-to-ws", "ws-to-wss", "wss-to-ws"])
def test_set_cloud_server_url_moves_the_agent(old_tls, new_tls, devcloud_factory, agent_factory, certs):
    old = devcloud_factory(tls=certs.server if old_tls else None)
    new = devcloud_factory(tls=certs.server if new_tls else None)
    agent = agent_factory(old.url, ca=certs.ca)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)

    # The URL names a port nobody listens on: the request's port must win.
    scheme = "wss" if new_tls else "ws"
    answer = old.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"{scheme}://127.0.0.1:1/moved",
                                                           "port": str(new.port)})
    assert answer["result"] == {"deviceId": DEFAULT_MAC}

    moved = new.wait_for_device(DEFAULT_MAC, timeout=RETRY_WINDOW)
    agent.wait_for_output(f"Server change (request): moving to {scheme}://127.0.0.1:{new.port}/moved\n")
    assert moved["path"] == "/moved"
    assert ["Host", f"127.0.0.1:{new.port}"] in [list(h) for h in moved["headers"]]
    assert new.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    assert old.wait_for_disconnect(DEFAULT_MAC)["close_code"] == 1005
    assert old.connection_count(DEFAULT_MAC) == 1
    assert agent.count("ACK close.") == 0
    assert agent.count("ACK reconnection.") == 0


def rewrite_stored_server(root, url: str, port: int) -> None:
    """Point the simulated switch's cloud record elsewhere, as a local
    process would, by replacing its state file."""
    edit_state(root, lambda state: state.setdefault("cloud", {}).update({"url": url, "port": port}))


def test_stored_url_without_host_leaves_the_agent_offline_and_idle(devcloud, agent_factory, device_root):
    """dxSetCloudServerUrl refuses such a URL; a local process can still
    store one and signal."""
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    rewrite_stored_server(device_root, "ws://", devcloud.port)
    agent.signal(signal.SIGUSR1)
    devcloud.wait_for_disconnect(DEFAULT_MAC)
    agent.wait_for_output("Unusable server URL: ws://\n")

    # Offline: the frame threads find the connection closed at every turn.
    # Spinning on that would cost about a second of CPU per second per thread.
    time.sleep(1)
    before = cpu_seconds(agent.pid)
    time.sleep(4)
    used = cpu_seconds(agent.pid) - before
    assert used < 0.4, f"{used:.2f} s of CPU in 4 s while offline"
    assert devcloud.connection_count(DEFAULT_MAC) == 1
    assert agent.proc.poll() is None

    # The next URL-change signal with a usable record brings it back.
    rewrite_stored_server(device_root, devcloud.url, devcloud.port)
    agent.signal(signal.SIGUSR1)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    assert devcloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    assert agent.count("ACK close.") == 0
    assert agent.count("ACK reconnection.") == 0


def test_quick_server_changes_end_on_the_last(devcloud_factory, agent_factory, device_root, free_port):
    """Three server changes in quick succession while the first two cannot
    connect: each new one cancels the one before it in its pause between
    attempts, and the agent ends connected to the last stored server. (Under
    AddressSanitizer a cancelled thread's exit used to abort the agent; see
    ASAN_RUN_OPTIONS in scripts/test.sh.)"""
    old = devcloud_factory()
    new = devcloud_factory()
    agent = agent_factory(old.url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)

    nobody = free_port()  # nothing listens here: each attempt is refused, then a 10-second pause
    answer = old.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"ws://127.0.0.1:{nobody}/", "port": str(nobody)})
    assert answer["result"] == {"deviceId": DEFAULT_MAC}
    old.wait_for_disconnect(DEFAULT_MAC)
    time.sleep(0.5)
    agent.signal(signal.SIGUSR1)  # the second change, to the same unreachable server
    time.sleep(0.5)
    rewrite_stored_server(device_root, new.url, new.port)
    agent.signal(signal.SIGUSR1)  # the third, to a server that answers

    new.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    assert new.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    assert agent.proc.poll() is None
    assert new.connection_count(DEFAULT_MAC) == 1
    assert agent.count("ACK close.") == 0
    assert agent.count("ACK reconnection.") == 0


def stored_server(root) -> tuple[str, int]:
    cloud = json.loads((root / "sim" / "state.json").read_text())["cloud"]
    return cloud["url"], cloud["port"]


FALLBACK = {"TARQ_SIM_FALLBACK_SECONDS": "3"}


def test_a_move_to_a_server_that_never_answers_returns_to_the_last_good_one(devcloud, agent_factory,
                                                                            device_root, free_port):
    """Before, the agent kept trying the new server for ever: one mistyped
    request took the switch off the cloud."""
    agent = agent_factory(devcloud.url, env=FALLBACK)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    nobody = free_port()
    answer = devcloud.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"ws://127.0.0.1:{nobody}/x", "port": str(nobody)})
    assert answer["result"] == {"deviceId": DEFAULT_MAC}
    agent.wait_for_output(f"Server change (request): moving to ws://127.0.0.1:{nobody}/x\n")

    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    agent.wait_for_output(f"Server change (fallback: no handshake with ws://127.0.0.1:{nobody}/x within 3 s): "
                          f"moving to {devcloud.url}\n")
    agent.wait_for_output(f"Stored {devcloud.url} in the cloud configuration record\n")
    assert stored_server(device_root) == (devcloud.url, devcloud.port)
    assert devcloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    assert agent.count("ACK reconnection.") == 0


def test_a_server_that_completed_a_handshake_stays(devcloud_factory, agent_factory, device_root):
    old = devcloud_factory()
    new = devcloud_factory()
    agent = agent_factory(old.url, env=FALLBACK)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    rewrite_stored_server(device_root, new.url, new.port)
    agent.signal(signal.SIGUSR1)
    new.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.wait_for_output(f"Server change (signal): moving to {new.url}\n")

    # The new server goes away for longer than the window: the agent keeps
    # trying it, as after any drop, and neither goes back nor rewrites the record.
    new.stop()
    time.sleep(8)
    assert old.connection_count(DEFAULT_MAC) == 1
    assert stored_server(device_root) == (new.url, new.port)
    assert agent.count("Server change (fallback") == 0


def test_with_no_server_that_ever_answered_there_is_nothing_to_return_to(devcloud, agent_factory, device_root,
                                                                          free_port):
    nobody = free_port()
    agent = agent_factory(f"ws://127.0.0.1:{nobody}/", env=FALLBACK)
    agent.wait_for_output(f"Cannot connect to ws://127.0.0.1:{nobody}/")
    elsewhere = free_port()
    rewrite_stored_server(device_root, f"ws://127.0.0.1:{elsewhere}/", elsewhere)
    agent.signal(signal.SIGUSR1)  # taken once the first attempt's 10-second pause ends
    agent.wait_for_output(f"Cannot connect to ws://127.0.0.1:{elsewhere}/", timeout=RETRY_WINDOW)
    time.sleep(5)  # past the window
    assert agent.count("Server change (fallback") == 0
    assert stored_server(device_root) == (f"ws://127.0.0.1:{elsewhere}/", elsewhere)

    rewrite_stored_server(device_root, devcloud.url, devcloud.port)
    agent.signal(signal.SIGUSR1)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=RETRY_WINDOW)


def test_requests_of_the_old_server_are_never_answered_on_the_new_one(devcloud_factory, agent_factory, device_root):
    old = devcloud_factory()
    new = devcloud_factory()
    held = HeldCommandLoop(device_root)
    held.prepare()
    agent = agent_factory(old.url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    held.arm()
    old.request(DEFAULT_MAC, "dxGetNetworkSettings", request_id="held")
    held.wait_held()  # started before the change: its answer has no server left to go to
    # A full inbound queue of the old server's requests, with ids the new
    # server uses for its own.
    for n in range(10):
        old.request(DEFAULT_MAC, "dxGetStatusUpdateFrequency", request_id=str(n))
    assert old.ping(DEFAULT_MAC, b"fence")  # all ten are queued

    rewrite_stored_server(device_root, new.url, new.port)
    agent.signal(signal.SIGUSR1)
    new.wait_for_device(DEFAULT_MAC, timeout=RETRY_WINDOW)
    mark = new.mark()
    mine = [new.request(DEFAULT_MAC, "dxGetAbout", request_id=str(n))[0] for n in range(3)]
    held.release()

    for rid in mine:
        assert new.wait_answer(rid, after=mark)["result"]["model"]
    assert "result" in new.call(DEFAULT_MAC, "dxGetAbout")  # served after everything queued before it
    # One answer for each of the new server's requests, and none of the old's.
    answers = [e for e in new.messages(DEFAULT_MAC) if e.is_answer]
    assert sorted(e.id for e in answers) == sorted(e.id for e in new.sent(DEFAULT_MAC) if e.method)
    assert not [e.data for e in answers if "frequency" in e.data.get("result", {})]
    agent.wait_for_output("Answer for the previous server dropped (id held)")
    for n in range(10):
        assert agent.count(f"Request of the previous server dropped (id {n})") == 1
    assert [e.id for e in old.messages(DEFAULT_MAC) if e.is_answer] == []

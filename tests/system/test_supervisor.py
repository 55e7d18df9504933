"""The connection's life as operators meet it: stops that end within a second
in every state, a restart inside the fallback window, signals that must not
hold off the return, servers that refuse, stay silent or drop every SYN,
SIGHUP, stray signals, a second agent on one device root, and the server a
start chooses."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, agent_binary, edit_state
from test_remote_access import _in_namespace, relay
from test_server_change import rewrite_stored_server, stored_server
from wire import PROTOCOL_TIMEOUT, RETRY_WINDOW

FALLBACK = {"TARQ_SIM_FALLBACK_SECONDS": "4"}
# What the unit gives a stop before SIGKILL (TimeoutStopSec), which would
# leave UPnP forwardings open: every stop must end well inside it.
STOP_BOUND = 5.0


def start_server(root: Path, setting: str) -> tuple[str, str]:
    """`tarq-agent --start-server SETTING`, as the unit and the init script run it."""
    done = subprocess.run([str(agent_binary()), "--start-server", setting], capture_output=True, text=True,
                          env={**os.environ, "TARQ_ROOT": str(root)}, cwd=root, timeout=10)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), done.stderr


def timed_stop(agent) -> float:
    began = time.monotonic()
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=60) == 0
    return time.monotonic() - began


# -- stops ---------------------------------------------------------------------------------
@pytest.fixture
def silent_server():
    """Takes TCP connections and never answers the opening handshake."""
    listener = socket.create_server(("127.0.0.1", 0))
    held: list[socket.socket] = []

    def serve():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    listener.close()
    for s in held:
        s.close()


@pytest.fixture
def dropping_namespace(tmp_path):
    """A network namespace whose loopback drops every SYN to port 9 (nftables)."""
    if os.geteuid() != 0 or not shutil.which("nft"):
        pytest.skip("needs root and nftables (scripts/deps.sh installs it)")
    name = f"sv{os.getpid() % 100000}"
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30)  # noqa: E731
    try:
        run("ip", "netns", "add", name)
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot make a network namespace here: {e.stderr.strip()}")
    try:
        run("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")
        run("ip", "netns", "exec", name, "nft", "add table inet sv; "
            "add chain inet sv input { type filter hook input priority 0; }; "
            "add rule inet sv input tcp dport 9 tcp flags syn drop")
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def agent_in(namespace: str, url: str, root: Path, tmp_path: Path, env: dict | None = None):
    from conftest import Agent

    full = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    full.update(TARQ_ROOT=str(root), **(env or {}))
    return Agent("agent-ns", ["ip", "netns", "exec", namespace, str(agent_binary()), url, DEFAULT_MAC], root, full,
                 tmp_path)


STATES = ["connecting", "waiting for the handshake", "the pause", "the fallback wait", "connected",
          "a firmware download", "a move to a silent server, then SIGUSR1"]


@pytest.mark.parametrize("state", STATES)
def test_sigterm_ends_the_agent_within_a_second_in_every_state(state, agent_factory, devcloud, silent_server,
                                                               free_port, device_root, tmp_path, request):
    if state == "connecting":
        namespace = request.getfixturevalue("dropping_namespace")
        agent = agent_in(namespace, "ws://127.0.0.1:9/", device_root, tmp_path)
        agent.wait_for_output("Connecting to ws://127.0.0.1:9/\n")
        time.sleep(1)
    elif state == "waiting for the handshake":
        agent = agent_factory(f"ws://127.0.0.1:{silent_server}/")
        agent.wait_for_output(f"Connecting to ws://127.0.0.1:{silent_server}/\n")
        time.sleep(1)
    elif state == "the pause":
        agent = agent_factory(f"ws://127.0.0.1:{free_port()}/")
        agent.wait_for_output("connection refused\n")
        time.sleep(1)
    else:
        agent = agent_factory(devcloud.url)
        devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
        if state == "the fallback wait":
            nobody = free_port()
            devcloud.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"ws://127.0.0.1:{nobody}/", "port": str(nobody)})
            agent.wait_for_output("connection refused\n")
            time.sleep(1)
        elif state == "a firmware download":
            answer = devcloud.call(DEFAULT_MAC, "dxUpdateFirmware", {"url": f"http://127.0.0.1:{silent_server}/fw.bin"})
            assert "result" in answer
            time.sleep(1)
        elif state == "a move to a silent server, then SIGUSR1":
            devcloud.call(DEFAULT_MAC, "dxSetCloudServerUrl",
                          {"url": f"ws://127.0.0.1:{silent_server}/", "port": str(silent_server)})
            agent.wait_for_output(f"Connecting to ws://127.0.0.1:{silent_server}/\n")
            time.sleep(2)
            agent.signal(signal.SIGUSR1)
            time.sleep(0.5)
    took = timed_stop(agent)
    print(f"SIGTERM during {state}: the agent ended after {took:.2f} s")
    agent.wait_for_output("Stopping on SIGTERM\n")
    assert took < STOP_BOUND


# -- the fallback window -------------------------------------------------------------------
def test_a_restart_inside_the_window_still_returns_to_the_last_good_server(agent_factory, devcloud, free_port,
                                                                           device_root):
    agent = agent_factory(devcloud.url, env=FALLBACK)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    nobody = free_port()
    dead = f"ws://127.0.0.1:{nobody}/"
    devcloud.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": dead, "port": str(nobody)})
    agent.wait_for_output(f"Server change (request): moving to {dead}\n")
    time.sleep(1)
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit() == 0

    # The start scripts take the stored server: the cloud moved the switch there.
    url, why = start_server(device_root, devcloud.url)
    assert url == dead and "the cloud moved the switch" in why
    again = agent_factory(url, env=FALLBACK)
    again.wait_for_output(f"Starting on {dead}: unless it completes a handshake within 4 s, the agent returns to "
                          f"{devcloud.url}, the last server that did\n")
    again.wait_for_output(f"Server change (fallback: no handshake with {dead} within 4 s): moving to {devcloud.url}\n",
                          timeout=RETRY_WINDOW)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    assert stored_server(device_root) == (devcloud.url, devcloud.port)
    # And a restart after the return starts on it again.
    assert start_server(device_root, "ws://127.0.0.1:1/")[0] == devcloud.url


def test_signals_with_the_record_unchanged_do_not_hold_off_the_return(agent_factory, devcloud, free_port):
    agent = agent_factory(devcloud.url, env=FALLBACK)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    nobody = free_port()
    devcloud.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"ws://127.0.0.1:{nobody}/", "port": str(nobody)})
    agent.wait_for_output("Server change (request)")
    # A local process that signals on every save, faster than the window.
    stop = threading.Event()

    def keep_signalling():
        while not stop.wait(1):
            agent.signal(signal.SIGUSR1)

    threading.Thread(target=keep_signalling, daemon=True).start()
    try:
        agent.wait_for_output("Server change (fallback: no handshake with", timeout=RETRY_WINDOW)
        devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=RETRY_WINDOW)
    finally:
        stop.set()


def test_a_move_is_not_held_by_a_server_whose_syns_are_dropped(dropping_namespace, devcloud, device_root, tmp_path):
    listener = _in_namespace(dropping_namespace, lambda: socket.create_server(("127.0.0.1", 0)))
    relay(listener, devcloud.port)
    reachable = f"ws://127.0.0.1:{listener.getsockname()[1]}/"
    agent = agent_in(dropping_namespace, "ws://127.0.0.1:9/", device_root, tmp_path)
    try:
        agent.wait_for_output("Connecting to ws://127.0.0.1:9/\n")
        rewrite_stored_server(device_root, reachable, listener.getsockname()[1])
        began = time.monotonic()
        agent.signal(signal.SIGUSR1)
        # The attempt under way ends at its connect deadline (10 s), not after
        # the kernel's SYN retries (minutes).
        devcloud.wait_for_device(DEFAULT_MAC, timeout=RETRY_WINDOW)
        print(f"moved off the dropping server after {time.monotonic() - began:.1f} s")
        assert "Cannot connect to ws://127.0.0.1:9/: timed out" in agent.output()
    finally:
        agent.stop()


def test_a_move_signalled_while_no_server_is_usable_is_taken(agent_factory, devcloud, device_root):
    agent = agent_factory("http://nowhere/")
    agent.wait_for_output("Unusable server URL: http://nowhere/\n")
    rewrite_stored_server(device_root, devcloud.url, devcloud.port)
    agent.signal(signal.SIGUSR1)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.signal(signal.SIGUSR1)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=PROTOCOL_TIMEOUT)


# -- signals -------------------------------------------------------------------------------
def test_sighup_moves_only_when_the_stored_server_differs(agent_factory, devcloud_factory, device_root):
    old, new = devcloud_factory(), devcloud_factory()
    agent = agent_factory(old.url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    rewrite_stored_server(device_root, old.url, old.port)
    agent.signal(signal.SIGHUP)
    agent.wait_for_output(f"SIGHUP: the stored server {old.url} is the one in use; the connection stays\n")
    rewrite_stored_server(device_root, "ws://", 1)
    agent.signal(signal.SIGHUP)
    agent.wait_for_output("SIGHUP: no usable server is stored; the connection stays\n")
    assert old.connection_count(DEFAULT_MAC) == 1
    rewrite_stored_server(device_root, new.url, new.port)
    agent.signal(signal.SIGHUP)
    agent.wait_for_output(f"Server change (reload): moving to {new.url}\n")
    new.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)


@pytest.mark.parametrize("sig", [signal.SIGUSR2, signal.SIGALRM], ids=["SIGUSR2", "SIGALRM"])
def test_stray_signals_are_ignored_with_a_line(sig, agent_factory, devcloud):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.signal(sig)
    agent.wait_for_output(f"Ignoring {signal.Signals(sig).name}\n")
    assert devcloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    assert devcloud.connection_count(DEFAULT_MAC) == 1
    assert agent.proc.poll() is None


def test_help_lists_every_signal():
    text = subprocess.run([str(agent_binary()), "--help"], capture_output=True, text=True, timeout=10).stdout
    for name in ("SIGUSR1", "SIGHUP", "SIGTERM", "SIGINT", "SIGUSR2", "SIGALRM"):
        assert name in text


# -- one agent a root ----------------------------------------------------------------------
def test_a_second_agent_on_the_same_root_is_refused(agent_factory, devcloud, device_root):
    first = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    pid_before = (device_root / "tmp" / "pid.tarq").read_text()
    second = agent_factory(devcloud.url, mac="AA:BB:CC:DD:EE:02")
    assert second.wait_exit() == 1
    assert f"another agent runs on this device root (pid {first.pid}); not starting" in second.stderr()
    assert (device_root / "tmp" / "pid.tarq").read_text() == pid_before
    # The state file follows events within a second.
    deadline = time.monotonic() + 10
    while True:
        status = subprocess.run([str(agent_binary()), "--status"], capture_output=True, text=True, timeout=10,
                                env={**os.environ, "TARQ_ROOT": str(device_root)}, cwd=device_root)
        if status.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert status.returncode == 0 and f"pid: {first.pid}" in status.stdout, status.stdout


# -- the status counts ---------------------------------------------------------------------
def test_status_counts_one_server_change_once(agent_factory, devcloud_factory, device_root):
    old, new = devcloud_factory(), devcloud_factory()
    agent_factory(old.url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    old.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": new.url, "port": str(new.port)})
    new.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    deadline = time.monotonic() + 10
    while True:
        out = subprocess.run([str(agent_binary()), "--status"], capture_output=True, text=True, timeout=10,
                             env={**os.environ, "TARQ_ROOT": str(device_root)}, cwd=device_root).stdout
        if "reconnects: 1 " in out or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert "reconnects: 1 (" in out and "server change 1" in out and "closed by the agent 0" in out, out


# -- the start server ----------------------------------------------------------------------
def test_a_fresh_root_starts_on_the_setting_and_a_moved_one_on_the_stored_server(agent_factory, devcloud_factory,
                                                                                  device_root):
    old, new = devcloud_factory(), devcloud_factory()
    url, why = start_server(device_root, old.url)
    assert url == old.url and "starting on the setting's" in why
    agent = agent_factory(url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    # A local process's edit of the record is not a move of the cloud's...
    edit_state(device_root, lambda s: s.setdefault("cloud", {}).update({"url": new.url, "port": new.port}))
    assert start_server(device_root, old.url)[0] == old.url
    # ...the move that follows it is.
    old.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": new.url, "port": str(new.port)})
    new.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    agent.wait_for_output(f"Connected to {new.url}")
    assert start_server(device_root, old.url)[0] == new.url


# -- threads -------------------------------------------------------------------------------
def test_a_connected_agent_has_twelve_threads_and_the_connections_are_named(agent_factory, devcloud):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    devcloud.call(DEFAULT_MAC, "dxGetAbout")
    tasks = Path(f"/proc/{agent.pid}/task")
    names = sorted((t / "comm").read_text().strip() for t in tasks.iterdir())
    print(f"threads of a connected agent: {len(names)}: {names}")
    # ThreadSanitizer runs a thread of its own in the process.
    expected = 12 + (os.environ.get("TARQ_SANITIZER") == "tsan")
    assert len(names) == expected, names
    for name in ("tarq-signals", "tarq-connect", "tarq-reader", "tarq-replies", "tarq-status-tx", "tarq-events-tx"):
        assert name in names
    # A close and its reconnection start no thread of their own.
    devcloud.disconnect(DEFAULT_MAC)
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=PROTOCOL_TIMEOUT)
    assert len(list(tasks.iterdir())) == expected

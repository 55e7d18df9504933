"""Remote web UI access against a real UPnP Internet gateway: miniupnpd in
network namespaces that the test makes and removes, the agent on the LAN
side. The agent reaches the development cloud service (on the host's
loopback) through a relay whose listening socket lives in the LAN namespace.
The simulated switch checks leases every 2 s here
(TARQ_SIM_LEASE_CHECK_SECONDS) instead of every 60 s."""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, Agent, agent_binary
from tools.upnplab import Namespaces

class Lab(Namespaces):
    """The lab of tools/upnplab.py, and a gateway that misbehaves on purpose."""

    def start_hostile_gateway(self, mode: str) -> Path:
        """tests/system/hostile_gateway.py in MODE in place of miniupnpd;
        returns the file where it logs the SOAP actions it receives."""
        log = self.tmp / f"hostile-{mode}.jsonl"
        self.daemon = subprocess.Popen(
            ["ip", "netns", "exec", self.gw, "/usr/bin/python3", str(Path(__file__).with_name("hostile_gateway.py")),
             "192.168.77.1", mode, str(log)], stdout=subprocess.PIPE, stderr=open(self.tmp / "hostile.log", "wb"),
            text=True)
        assert self.daemon.stdout.readline().strip() == "ready"
        return log


def _in_namespace(name: str, make):
    """Runs make() on a thread that has entered the named network namespace,
    so that a socket it creates lives there."""
    libc = ctypes.CDLL(None, use_errno=True)
    out = {}

    def body():
        fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                out["error"] = OSError(ctypes.get_errno(), "setns")
                return
            out["value"] = make()
        finally:
            os.close(fd)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def relay(listener: socket.socket, target_port: int) -> None:
    """Accepts in the LAN namespace and connects to the service on the host."""

    def pump(a: socket.socket, b: socket.socket):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", target_port))
            threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


@pytest.fixture
def lan(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    for tool in ("ip", "nft", "miniupnpd"):
        if not shutil.which(tool) and not Path(f"/usr/sbin/{tool}").exists():
            pytest.skip(f"{tool} is not installed (scripts/deps.sh installs it)")
    spaces = Lab(tmp_path, f"up{os.getpid() % 100000}")
    try:
        spaces.create()
    except subprocess.CalledProcessError as e:
        spaces.remove()
        pytest.skip(f"cannot make network namespaces here: {e.stderr.strip()}")
    yield spaces
    spaces.remove()


@pytest.fixture
def switch_on_lan(lan, devcloud, device_root, tmp_path):
    if not os.access(agent_binary(), os.X_OK):
        pytest.skip(f"agent binary {agent_binary()} not built")
    listener = _in_namespace(lan.lan, lambda: socket.create_server(("127.0.0.1", 0)))
    relay(listener, devcloud.port)
    port = listener.getsockname()[1]
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(TARQ_ROOT=str(device_root), TARQ_SIM_LEASE_CHECK_SECONDS="2")
    agent = Agent("agent-lan", ["ip", "netns", "exec", lan.lan, str(agent_binary()), f"ws://127.0.0.1:{port}/",
                                DEFAULT_MAC], device_root, env, tmp_path)
    try:
        devcloud.wait_for_device(DEFAULT_MAC, timeout=20)

        def call(method, params=None):
            return devcloud.call(DEFAULT_MAC, method, params, timeout=30)

        call.agent, call.devcloud = agent, devcloud
        yield call
    finally:
        agent.stop()
        listener.close()


def wait_until(condition, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.25)
    return condition()


def test_forwardings_on_a_real_gateway(lan, switch_on_lan):
    call = switch_on_lan
    lan.start_gateway()
    # The switch's web interface, on the LAN side.
    web = subprocess.Popen(["ip", "netns", "exec", lan.lan, "/usr/bin/python3", "-m", "http.server", "443",
                            "--bind", "192.168.77.2", "--directory", str(lan.tmp)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (lan.tmp / "index.html").write_text("switch web ui")
    try:
        first = call("dxEnableRemoteWebUiAccess", {"protocol": "https"})
        assert first["result"]["ipAddress"] == "1.2.3.4", first
        assert first["result"]["protocol"] == "https"
        port1 = int(first["result"]["port"])
        assert 49152 <= port1 <= 65535
        assert port1 in lan.mapped_ports()
        # A real connection from the Internet side reaches the web interface.
        fetched = lan.ns(lan.wan, "curl", "-s", "--max-time", "5", f"http://10.77.0.1:{port1}/index.html")
        assert fetched.stdout == "switch web ui"

        # Enabling again removes the first mapping.
        second = call("dxEnableRemoteWebUiAccess", {"protocol": "https"})
        port2 = int(second["result"]["port"])
        assert lan.mapped_ports() == {port2}

        assert call("dxDisableRemoteWebUiAccess", {"version": 0, "ipAddress": "1.2.3.4",
                                                   "port": str(port2)})["result"] == {"deviceId": DEFAULT_MAC}
        assert lan.mapped_ports() == set()

        # A lease of 1 s: the lease thread removes it at one of its next passes.
        leased = call("dxEnableRemoteWebUiAccess", {"timeout": 1})
        assert int(leased["result"]["port"]) in lan.mapped_ports()
        assert wait_until(lambda: lan.mapped_ports() == set(), timeout=15)

        # No gateway answers: 10100.
        lan.stop_gateway()
        answer = call("dxEnableRemoteWebUiAccess", {"protocol": "http"})
        assert answer["error"]["code"] == 10100, answer
    finally:
        web.terminate()
        web.wait(timeout=5)


def actions(log: Path) -> list[dict]:
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def test_real_gateway_gets_leases_keeps_foreign_forwardings_and_is_cleaned_on_stop(lan, switch_on_lan):
    call = switch_on_lan
    lan.start_gateway()
    leased = int(call("dxEnableRemoteWebUiAccess", {"protocol": "https", "timeout": 600})["result"]["port"])
    permanent = int(call("dxEnableRemoteWebUiAccess", {"protocol": "http"})["result"]["port"])
    leases = lan.leases()
    # The gateway ends the leased one itself, even if the agent never can.
    assert 500 < leases[leased] <= 600, leases
    # Asked for without a lease; a gateway of the second IGD version lists
    # that as its longest lease, a week.
    assert leases[permanent] in (0, 604800) or leases[permanent] > 604000, leases

    # Another host's forwarding: not the agent's to remove.
    lan.ns(lan.lan, "upnpc", "-a", "192.168.77.5", "2222", "50022", "TCP")
    assert 50022 in lan.mapped_ports()
    refused = call("dxDisableRemoteWebUiAccess", {"ipAddress": "1.2.3.4", "port": "50022"})
    assert refused["error"]["code"] == -32602, refused
    assert 50022 in lan.mapped_ports()

    # A clean stop takes the agent's own forwardings with it, and only those.
    call.agent.signal(signal.SIGTERM)
    assert call.agent.wait_exit(timeout=30) == 0
    assert lan.mapped_ports() == {50022}


@pytest.mark.parametrize("mode, code", [("readback", 10101), ("bad-ip", 10101), ("oversized", 10100)])
def test_hostile_gateway_is_refused_and_left_clean(lan, switch_on_lan, mode, code):
    call = switch_on_lan
    log = lan.start_hostile_gateway(mode)
    rss_before = resident_kib(call.agent.pid)
    answer = call("dxEnableRemoteWebUiAccess", {"protocol": "https"})
    assert answer.get("error", {}).get("code") == code, answer
    done = actions(log)
    added = [a["NewExternalPort"] for a in done if a["action"] == "AddPortMapping"]
    deleted = [a["NewExternalPort"] for a in done if a["action"] == "DeletePortMapping"]
    if mode == "readback":
        # Each mapping that failed its check was removed again: none leaked.
        assert len(added) == 3 and deleted == added, done
    if mode == "bad-ip":
        assert added == [], done
    if mode == "oversized":
        # A 100 MB description is given up on at the bound, not read whole.
        assert resident_kib(call.agent.pid) - rss_before < 16 * 1024
    assert "result" in call("dxGetAbout")


def test_slow_gateway_does_not_hold_the_command_loop(lan, switch_on_lan):
    call = switch_on_lan
    lan.start_hostile_gateway("slow")
    devcloud = call.devcloud
    enable_id, mark = devcloud.request(DEFAULT_MAC, "dxEnableRemoteWebUiAccess", {"protocol": "https"})
    about_id, _ = devcloud.request(DEFAULT_MAC, "dxGetAbout", None)
    # The description would take minutes; the operation ends at its deadline
    # and the next request is answered well inside the 40-second silence limit.
    about = devcloud.wait_answer(about_id, 40, after=mark)
    assert "result" in about, about
    enable = devcloud.wait_answer(enable_id, 1, after=mark)
    assert enable["error"]["code"] == 10100, enable
    assert devcloud.connection_count(DEFAULT_MAC) == 1


def test_requests_do_not_wait_behind_a_lease_pass_on_a_slow_gateway(lan, switch_on_lan):
    """The lease pass (every 2 s here) removes an expired forwarding from a
    gateway that takes 12 s to answer; an enable meanwhile is answered while
    the gateway still holds that removal."""
    call = switch_on_lan
    log = lan.start_hostile_gateway("slow-delete")
    expired = call("dxEnableRemoteWebUiAccess", {"protocol": "https", "timeout": -5})["result"]["port"]
    assert wait_until(lambda: any(a["action"] == "DeletePortMapping" and a["NewExternalPort"] == expired
                                  for a in actions(log)), 10), actions(log)
    answer = call("dxEnableRemoteWebUiAccess", {"protocol": "http"})
    assert "result" in answer, answer
    assert not any(a["action"] == "DeletePortMapping answered" for a in actions(log)), actions(log)


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

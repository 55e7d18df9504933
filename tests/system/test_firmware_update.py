"""Firmware updates over the wire: the real agent on a simulated switch
fetches images from real servers on loopback (tftpd-hpa, an HTTPS server
with the test CA), checks them and writes both partitions; a download that
fails or an image that fails its check leaves the partitions as they were."""

from __future__ import annotations

import functools
import http.server
import json
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, edit_state
from tools import fwimage


def partitions(root: Path) -> list[tuple]:
    """(version, sha256) of each partition."""
    parts = json.loads((root / "sim" / "state.json").read_text())["firmware"]["partitions"]
    return [(p["version"], p.get("sha256", "")) for p in parts]


def wait_for_log(root: Path, text: str, timeout: float = 20) -> str:
    log = root / "var" / "log" / "ram.log"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        content = log.read_text() if log.exists() else ""
        if text in content:
            return content
        time.sleep(0.1)
    pytest.fail(f"{text!r} not in the system log:\n{content}")


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    d = tmp_path_factory.mktemp("images")
    key = d / "fw.key"
    fwimage.generate_key(key)
    payload = fwimage.payload_of(300 * 1024)
    (d / "fw.bin").write_bytes(fwimage.build_image(key, "1.0.4.2", payload))
    (d / "bad-crc.bin").write_bytes(fwimage.build_image(key, "1.0.4.2", payload, "crc"))
    (d / "bad-sig.bin").write_bytes(fwimage.build_image(key, "1.0.4.2", payload, "signature"))
    return d, fwimage.public_hex(key)


@pytest.fixture
def switch(agent_factory, devcloud, device_root, images, certs):
    _, public = images
    edit_state(device_root, lambda s: s.setdefault("firmware", {}).update(
        trustedKey=public, current=0, partitions=[{"version": "1.0.3.12"}, {"version": "1.0.3.12"}]),
        before_start=True)
    agent_factory(devcloud.url, DEFAULT_MAC, ca=certs.ca)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    return lambda method, params=None: devcloud.call(DEFAULT_MAC, method, params, timeout=30)


@pytest.fixture
def https_server(images, certs):
    """serve(keypair) -> port of an HTTPS server of the image folder."""
    servers = []

    def serve(pair) -> int:
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(images[0]))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.socket = pair.server_context().wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    yield serve
    for server in servers:
        server.shutdown()
        server.server_close()


def test_update_over_tftp_writes_both_partitions_and_restarts(switch, device_root, images, free_port):
    tftpd = shutil.which("in.tftpd") or "/usr/sbin/in.tftpd"
    if not Path(tftpd).exists():
        pytest.skip("tftpd-hpa is not installed (scripts/deps.sh installs it)")
    port = free_port()
    server = subprocess.Popen([tftpd, "--listen", "--foreground", "--address", f"127.0.0.1:{port}", "--secure",
                               "--user", "root", str(images[0])], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        edit_state(device_root, lambda s: s["firmware"].update(tftpPort=port))
        answer = switch("dxUpdateFirmware", {"url": "tftp://127.0.0.1/fw.bin", "saveAndRestore": False})
        assert answer.get("result") == {"deviceId": DEFAULT_MAC}, answer
        log = wait_for_log(device_root, "%SYS-5-RESTART")
    finally:
        server.terminate()
        server.wait(timeout=5)
    assert "Firmware download started from tftp://127.0.0.1:" in log
    assert "written to partition 1" in log and "written to partition 0" in log
    assert [p[0] for p in partitions(device_root)] == ["1.0.4.2", "1.0.4.2"]


def test_update_over_https_verifies_the_server_and_the_image(switch, device_root, https_server, certs):
    # A server whose certificate names another host: the download fails, nothing is written.
    port = https_server(certs.wrong_host)
    before = partitions(device_root)
    assert "result" in switch("dxUpdateFirmware", {"url": f"https://localhost:{port}/fw.bin"})
    wait_for_log(device_root, "Firmware download failed")
    assert partitions(device_root) == before

    port = https_server(certs.server)
    for name, reason in (("bad-crc.bin", "CRC32 error"), ("bad-sig.bin", "signature error")):
        assert "result" in switch("dxUpdateFirmware", {"url": f"https://localhost:{port}/{name}"})
        wait_for_log(device_root, f"rejected for partition 1: {reason}")
        assert partitions(device_root) == before

    answer = switch("dxUpdateFirmware", {"url": f"https://localhost:{port}/fw.bin"})
    assert answer.get("result") == {"deviceId": DEFAULT_MAC}, answer
    wait_for_log(device_root, "%SYS-5-RESTART")
    after = partitions(device_root)
    assert [p[0] for p in after] == ["1.0.4.2", "1.0.4.2"]
    assert after[0][1] == after[1][1]
    # The agent is still there and answers.
    assert "result" in switch("dxGetAbout")


@pytest.fixture
def trickle():
    """A port where an HTTP server answers with a 1 MB image at 2 bytes a second."""
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(4096)
                try:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
                    while not stop.wait(1):
                        conn.sendall(b"xx")
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    stop.set()
    listener.close()


def test_a_trickling_download_does_not_hold_the_requests(switch, devcloud, device_root, trickle):
    before = partitions(device_root)
    answer = switch("dxUpdateFirmware", {"url": f"http://127.0.0.1:{trickle}/fw.bin"})
    assert answer.get("result") == {"deviceId": DEFAULT_MAC}, answer
    about_id, mark = devcloud.request(DEFAULT_MAC, "dxGetAbout")
    # Answered well inside the service's 40-second silence limit.
    assert "result" in devcloud.wait_answer(about_id, 40, after=mark)
    wait_for_log(device_root, "Firmware download failed")
    assert partitions(device_root) == before
    assert devcloud.connection_count(DEFAULT_MAC) == 1


def test_url_password_is_masked_and_update_leftovers_are_removed(agent_factory, devcloud, device_root, trickle):
    tmp = device_root / "tmp"
    tmp.mkdir(parents=True, exist_ok=True)
    stale = [tmp / "test.bix", tmp / "tmp_vmlinux.bix.part"]
    for path in stale:
        path.write_bytes(b"left by an earlier run")
    agent = agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    assert not any(path.exists() for path in stale)

    # Nothing listens on port 1: the download fails at once and says so.
    refused = devcloud.call(DEFAULT_MAC, "dxUpdateFirmware", {"url": "http://admin:s3cret-pw@127.0.0.1:1/fw.bin"})
    assert "result" in refused
    agent.wait_for_output("download of http://admin:********@127.0.0.1:1/fw.bin failed")

    # A clean stop during a download takes the partial image with it.
    devcloud.call(DEFAULT_MAC, "dxUpdateFirmware", {"url": f"http://admin:s3cret-pw@127.0.0.1:{trickle}/fw.bin"})
    deadline = time.monotonic() + 20
    while not stale[1].exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert stale[1].exists()
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=20) == 0
    assert not stale[1].exists()

    shown = agent.output() + (device_root / "sim" / "calls.jsonl").read_text()
    assert "s3cret-pw" not in shown
    assert "admin:********@127.0.0.1" in shown

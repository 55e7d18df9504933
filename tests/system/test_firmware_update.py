"""Firmware updates over the wire: the real agent on a simulated switch
fetches images from real servers on loopback (tftpd-hpa, an HTTPS server
with the test CA), checks them and writes both partitions; a download that
fails or an image that fails its check leaves the partitions as they were."""

from __future__ import annotations

import functools
import http.server
import json
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC
from tools import fwimage


def edit_state(root: Path, change) -> None:
    """Read-modify-write of sim/state.json; before the switch first starts, a
    partial state overlaid on the default switch."""
    path = root / "sim" / "state.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    state = json.loads(path.read_text()) if path.exists() else {}
    change(state)
    temporary = path.with_name("state.json.new")
    temporary.write_text(json.dumps(state))
    temporary.replace(path)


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
        trustedKey=public, current=0, partitions=[{"version": "1.0.3.12"}, {"version": "1.0.3.12"}]))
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

"""Device certificates (mutual TLS) against the real agent and the real
development service: the agent presents $TARQ_ROOT/etc/tarq/client.pem and
client.key in every wss:// handshake, the service run with --client-ca takes
the device id from the certificate, and each refusal names its reason in the
agent's log and --status. The certificates are made by `devcloud mkcert`."""

from __future__ import annotations

import json
import os
import re
import shutil
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, KeyPair, agent_binary
from tools.devcloud.core import LEFT_BEFORE_HANDSHAKE, REFUSED
from rawserver import RawServer
from test_tls import close_from_server
from wire import PROTOCOL_TIMEOUT, call_raw

OTHER_MAC = "66:77:88:99:AA:BB"
REPO = Path(__file__).resolve().parents[2]


def mkcert(*args: str) -> None:
    subprocess.run(["/usr/bin/python3", "-m", "tools.devcloud", "mkcert", *args], cwd=REPO, check=True,
                   capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> Path:
    """ours: the service's CA, its server certificate and devices of two MACs;
    theirs: another CA's certificate for our MAC."""
    d = tmp_path_factory.mktemp("device-pki")
    mkcert(str(d / "ours"))
    mkcert(str(d / "ours"), "--device", DEFAULT_MAC, "--device", OTHER_MAC)
    mkcert(str(d / "theirs"), "--device", DEFAULT_MAC)
    return d


def install(device_root: Path, issued: Path, mac: str, key_mode: int = 0o600) -> None:
    etc = device_root / "etc" / "tarq"
    etc.mkdir(parents=True, exist_ok=True)
    stem = "device-" + mac.replace(":", "").lower()
    shutil.copy(issued / f"{stem}.pem", etc / "client.pem")
    shutil.copy(issued / f"{stem}.key", etc / "client.key")
    os.chmod(etc / "client.key", key_mode)


def status(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(agent_binary()), "--status"], env={"TARQ_ROOT": str(root)}, capture_output=True,
                          text=True, timeout=10)


@pytest.fixture
def mtls_cloud(devcloud_factory, pki):
    ours = pki / "ours"
    return devcloud_factory(tls=KeyPair(ours / "server.pem", ours / "server.key"), client_ca=str(ours / "ca.pem"))


def test_a_switch_with_its_certificate_connects_and_status_shows_it(mtls_cloud, agent_factory, device_root, pki):
    install(device_root, pki / "ours", DEFAULT_MAC)
    agent_factory(mtls_cloud.url, ca=pki / "ours" / "ca.pem")
    mtls_cloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    assert mtls_cloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
    deadline = time.monotonic() + 10
    while (done := status(device_root)).returncode != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert done.returncode == 0, done.stdout
    assert re.search(rf"^device certificate: CN={DEFAULT_MAC}, (29|30) days left \(until \S+Z\)$", done.stdout,
                     re.M), done.stdout


def pin_clock_past_expiry(device_root: Path) -> None:
    (device_root / "sim").mkdir(exist_ok=True)
    (device_root / "sim" / "state.json").write_text(json.dumps({"clock": {"pinned": int(time.time()) + 60 * 86400}}))


# What is planted, what the agent's log says, what the service logs (None: it
# sees no attempt of ours).
CASES = {
    "no certificate": (lambda root, pki: None, "the service asked for a device certificate and ended the connection: the switch has none "
                       "(/etc/tarq/client.pem)",
                       "PEER_DID_NOT_RETURN_A_CERTIFICATE"),
    "another CA's": (lambda root, pki: install(root, pki / "theirs", DEFAULT_MAC),
                     "the service asked for a device certificate and ended the connection: it refused ours",
                     "CERTIFICATE_VERIFY_FAILED"),
    "another MAC's": (lambda root, pki: install(root, pki / "ours", OTHER_MAC),
                      'bad handshake reply: "HTTP/1.1 403 Forbidden"',
                      f"Origin {DEFAULT_MAC} names another device than its certificate ({OTHER_MAC})"),
    "expired on the switch's clock": (
        lambda root, pki: (install(root, pki / "ours", DEFAULT_MAC), pin_clock_past_expiry(root)),
        "/etc/tarq/client.pem has expired on the switch's clock", None),
    "key readable by others": (lambda root, pki: install(root, pki / "ours", DEFAULT_MAC, 0o644),
                               "/etc/tarq/client.key may be read by others than its owner (mode 0644): "
                               "the key is not used", None),
}


@pytest.mark.parametrize("case", CASES)
def test_a_refused_certificate_is_a_failed_attempt_with_its_reason(case, mtls_cloud, agent_factory, device_root,
                                                                   pki):
    plant, agent_says, service_says = CASES[case]
    plant(device_root, pki)
    agent = agent_factory(mtls_cloud.url, ca=pki / "ours" / "ca.pem")
    agent.wait_for_output(agent_says, timeout=PROTOCOL_TIMEOUT)
    line = next(line for line in agent.output().splitlines() if agent_says in line)
    assert f"Cannot connect to {mtls_cloud.url}: " in line, line
    assert not mtls_cloud.connections(DEFAULT_MAC)
    refusals = [e.detail.get("reason", "") for e in mtls_cloud.events(kinds=[REFUSED])]
    if service_says is None:
        # Refused before TLS began: the service saw a connection leave.
        assert set(refusals) <= {LEFT_BEFORE_HANDSHAKE}, refusals
    else:
        assert any(service_says in r for r in refusals), refusals
    failure = re.compile(r"^last failure: .*" + re.escape(agent_says), re.M)
    deadline = time.monotonic() + 10
    while not failure.search((done := status(device_root)).stdout) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert done.returncode == 3 and failure.search(done.stdout), done.stdout


def test_reconnections_resume_the_session_made_with_the_certificate(request, agent_factory, device_root, pki):
    ours = pki / "ours"
    context = KeyPair(ours / "server.pem", ours / "server.key").server_context()
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(cafile=str(ours / "ca.pem"))
    server = RawServer(ssl_context=context)
    request.addfinalizer(server.stop)
    install(device_root, ours, DEFAULT_MAC)
    agent = agent_factory(server.url, ca=ours / "ca.pem")
    conn = server.accept(PROTOCOL_TIMEOUT)
    assert dict(part[0] for part in conn.sock.getpeercert()["subject"])["commonName"] == DEFAULT_MAC
    conn.complete_handshake()
    call_raw(conn, "dxGetAbout", "first")  # the agent has read past any session ticket
    assert not conn.sock.session_reused
    mark = agent.mark()
    close_from_server(conn)
    agent.wait_for_output("ACK close.\n", since=mark)
    again = server.accept(PROTOCOL_TIMEOUT)
    assert again.sock.session_reused
    again.complete_handshake()
    assert "result" in call_raw(again, "dxGetAbout", "resumed")

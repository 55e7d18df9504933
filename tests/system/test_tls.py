"""wss:// from the server's side: the agent trusts the test CA given as
SSL_CERT_FILE and nothing else, checks the host name, and resumes its first
TLS session on every later connection."""

from __future__ import annotations

import ssl
import time

import pytest

from conftest import DEFAULT_MAC
from rawserver import OP_CLOSE, RawServer
from wire import PROTOCOL_TIMEOUT, RETRY_WINDOW, call_raw, expect_no_connection


@pytest.mark.parametrize("host, pair", [("127.0.0.1", "server"), ("localhost", "server"), ("127.0.0.1", "ec_server")])
def test_wss_with_the_test_ca(host, pair, devcloud_factory, agent_factory, certs):
    cloud = devcloud_factory(tls=getattr(certs, pair))
    agent_factory(f"wss://{host}:{cloud.port}/", ca=certs.ca)
    cloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    assert cloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC


def wait_for_attempts(server: RawServer, count: int, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while server.tcp_accepts < count:
        assert time.monotonic() < deadline, f"{server.tcp_accepts} connection attempts, expected {count}"
        time.sleep(0.1)


# The alert the agent sends tells the server why its certificate was refused.
@pytest.mark.parametrize("which, alert", [
    ("self_signed", "ALERT_UNKNOWN_CA"),
    ("expired", "ALERT_CERTIFICATE_EXPIRED"),
    ("wrong_host", "ALERT_BAD_CERTIFICATE"),
])
def test_untrusted_certificate_never_connects(which, alert, rawserver_factory, agent_factory, certs):
    server = rawserver_factory(tls=getattr(certs, which))
    agent = agent_factory(server.url, ca=certs.ca)
    # Two attempts, 10 seconds apart, both refused during the TLS handshake.
    wait_for_attempts(server, 2, RETRY_WINDOW)
    expect_no_connection(server, 1)
    assert len(server.tls_errors) >= 1
    reasons = {getattr(e, "reason", None) or str(e) for e in server.tls_errors}
    assert any(alert in r for r in reasons), reasons
    assert agent.count("ACK close.") == 0


def close_from_server(conn) -> None:
    """Close frame, the agent's answer, then a clean TLS shutdown, which a
    Python server needs before its session may be resumed."""
    conn.send_frame(OP_CLOSE)
    frame = conn.recv_frame()
    while frame.opcode != OP_CLOSE:
        frame = conn.recv_frame()
    assert len(frame.header) == 6 and frame.payload == b""
    try:
        conn.sock.unwrap()
    except (OSError, ssl.SSLError):
        pass
    conn.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls1.2", "tls1.3"])
def test_later_connections_resume_the_first_session(version, request, agent_factory, certs):
    context = certs.server.server_context()
    context.maximum_version = version
    server = RawServer(ssl_context=context)
    request.addfinalizer(server.stop)
    agent = agent_factory(server.url, ca=certs.ca)

    first = server.accept(PROTOCOL_TIMEOUT)
    first.complete_handshake()
    call_raw(first, "dxGetAbout", "first")  # the agent has read past any session ticket
    assert first.sock.version() == {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version]
    assert not first.sock.session_reused
    for n in (2, 3):
        mark = agent.mark()
        close_from_server(first)
        agent.wait_for_output("ACK close.\n", since=mark)
        # Connection 2 was a reconnection made at once and closes within 10 s,
        # which counts as a failed attempt: connection 3 comes 10 s later.
        first = server.accept(PROTOCOL_TIMEOUT if n == 2 else RETRY_WINDOW)
        assert first.sock.session_reused, f"connection {n} made a full handshake"
        first.complete_handshake()
        assert "result" in call_raw(first, "dxGetAbout", f"resumed-{n}")
        agent.wait_for_output("ACK reconnection.\n", since=mark)

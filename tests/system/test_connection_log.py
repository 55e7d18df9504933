"""The connection log (a time-stamped line when the agent starts
connecting, connects, fails and when a connection closes) and the clean
stop on SIGTERM and SIGINT."""

from __future__ import annotations

import re
import signal
import struct
import time

import pytest

from conftest import DEFAULT_MAC
from rawserver import OP_CLOSE
from wire import PROTOCOL_TIMEOUT, start_on_raw

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def log_line(agent, text: str, since: int = 0, timeout: float = PROTOCOL_TIMEOUT) -> str:
    """Waits for a connection-log line ending in `text`; returns it whole,
    checking its time stamp."""
    agent.wait_for_output(f" {text}\n", timeout=timeout, since=since)
    for line in agent.output()[since:].splitlines():
        if line.endswith(f" {text}"):
            assert re.fullmatch(f"{STAMP} {re.escape(text)}", line), line
            return line
    raise AssertionError(f"no line ending in {text!r}")


def test_connecting_and_connected(devcloud, agent_factory):
    agent = agent_factory(devcloud.url)
    url = f"ws://127.0.0.1:{devcloud.port}/"
    log_line(agent, f"Connecting to {url}")
    log_line(agent, f"Connected to {url}")


def test_a_refused_connection_is_logged_once(agent_factory, free_port):
    port = free_port()
    agent = agent_factory(f"ws://127.0.0.1:{port}/")
    log_line(agent, f"Connecting to ws://127.0.0.1:{port}/")
    log_line(agent, f"Cannot connect to ws://127.0.0.1:{port}/: connection refused")
    # The next attempt, 10 s later, fails the same way and prints nothing.
    time.sleep(PROTOCOL_TIMEOUT + 1)
    assert agent.count("connection refused") == 1
    assert agent.count("Connecting to") == 1


@pytest.mark.parametrize("which, reason", [
    ("expired", "certificate has expired"),
    ("self_signed", "self-signed certificate"),
])
def test_a_failed_certificate_check_names_the_certificate_error(which, reason, rawserver_factory, agent_factory,
                                                                certs):
    server = rawserver_factory(tls=getattr(certs, which))
    agent = agent_factory(server.url, ca=certs.ca)
    log_line(agent, f"Cannot connect to {server.url}: TLS certificate verification failed: {reason}")


def test_a_bad_handshake_reply_is_quoted(rawserver, agent_factory):
    agent = agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.read_request()
    conn.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    log_line(agent, f'Cannot connect to ws://127.0.0.1:{rawserver.port}/: bad handshake reply: "HTTP/1.1 404 Not Found"')


@pytest.mark.parametrize("payload, code", [(struct.pack("!H", 1000), 1000), (struct.pack("!H", 4000) + b"bye", 4000),
                                           (b"", 1005)])
def test_a_close_by_the_service_names_its_code(payload, code, rawserver, agent_factory):
    agent, conn = start_on_raw(agent_factory, rawserver)
    since = agent.mark()
    conn.send_frame(OP_CLOSE, payload)
    log_line(agent, f"Connection to ws://127.0.0.1:{rawserver.port}/ closed by the service (code {code})", since)
    agent.wait_for_output("ACK close.\n", since=since)


def test_a_connection_that_just_ends_is_logged(rawserver, agent_factory):
    agent, conn = start_on_raw(agent_factory, rawserver)
    since = agent.mark()
    conn.close()
    log_line(agent, f"Connection to ws://127.0.0.1:{rawserver.port}/ closed by the service: "
                    "the connection ended without a close frame (code 1006)", since)


# -- the clean stop -------------------------------------------------------------------
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_closes_with_1001_and_exits_0(signo, devcloud, agent_factory, device_root):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC)
    since = agent.mark()
    started = time.monotonic()
    agent.signal(signo)
    assert agent.wait_exit(5) == 0
    assert time.monotonic() - started < 2
    connection = devcloud.connections(DEFAULT_MAC)[-1]
    deadline = time.monotonic() + 5
    while connection["close_code"] is None and time.monotonic() < deadline:
        time.sleep(0.05)
        connection = devcloud.connections(DEFAULT_MAC)[-1]
    assert connection["close_code"] == 1001
    assert devcloud.connection_count(DEFAULT_MAC) == 1  # no reconnection on the way out
    out = agent.output()[since:]
    assert f"Stopping on {signo.name}" in out
    assert "closed by the agent: the service answered (code 1001)" in out
    assert "ACK close." not in out
    # The pid file stays.
    assert (device_root / "tmp" / "pid.tarq").read_text() == str(agent.pid)


def test_a_service_that_does_not_answer_the_close_holds_the_stop_one_second(rawserver, agent_factory):
    agent, conn = start_on_raw(agent_factory, rawserver)
    started = time.monotonic()
    agent.signal(signal.SIGTERM)
    frame = conn.recv_frame()
    while frame.opcode != OP_CLOSE:
        frame = conn.recv_frame()
    assert struct.unpack("!H", frame.payload[:2])[0] == 1001
    assert agent.wait_exit(5) == 0
    assert 0.9 <= time.monotonic() - started < 3
    # The output pump may still be reading when the process has ended.
    agent.wait_for_output("did not answer the close within a second")


def test_a_stop_while_no_service_answers_is_at_once(agent_factory, free_port):
    agent = agent_factory(f"ws://127.0.0.1:{free_port()}/")
    agent.wait_for_output("connection refused")
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(5) == 0
    # Nothing to close: the stop does not wait for a close answer. (A time
    # bound here measured the sanitizer's own exit work under TSan.)
    agent.wait_for_output("Stopping on SIGTERM\n")
    assert "did not answer the close" not in agent.output()


def test_a_service_that_closes_before_its_handshake_reply(rawserver, agent_factory):
    agent = agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.read_request()
    conn.close()
    log_line(agent, f"Cannot connect to ws://127.0.0.1:{rawserver.port}/: "
                    "the service ended the connection without a handshake reply")

"""The agent's side of the WebSocket connection, seen from the server: the
opening handshake it sends for each URL form, how it judges the reply, the
frames it reads, answers and refuses, and how it closes and reconnects.

Most tests play the server byte by byte with the raw server (the development
cloud service cannot send malformed traffic); the silence test uses the
service with its pings turned off.
"""

from __future__ import annotations

import random
import socket
import struct
import time

import pytest

from conftest import DEFAULT_MAC, _signed_by_ca
from rawserver import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, RawServer, build_frame
from wire import (
    PROTOCOL_TIMEOUT,
    RETRY_WINDOW,
    HeldCommandLoop,
    call_raw,
    padded_request,
    recv_answer,
    rpc_text,
    start_on_raw,
)

READ_LIMIT = 33792  # the longest message the agent takes


def expect_close_frame(conn) -> None:
    """The agent's close: one 6-byte masked close frame without a status
    code, then the end of the stream. Anything it sent before is skipped."""
    frame = conn.recv_frame()
    while frame.opcode == OP_TEXT:
        frame = conn.recv_frame()
    assert (frame.opcode, frame.fin, frame.masked, frame.payload) == (OP_CLOSE, True, True, b"")
    assert len(frame.header) == 6
    assert conn.wait_closed() == b""


def reconnect(server, agent, since: int = 0):
    """The agent's next connection, answered; "ACK reconnection." follows."""
    conn = server.accept(PROTOCOL_TIMEOUT)
    conn.complete_handshake()
    agent.wait_for_output("ACK reconnection.\n", since=since)
    return conn


# -- the opening handshake -------------------------------------------------------------
@pytest.fixture
def default_port_server(request, certs):
    """default_port_server(port, tls) -> a RawServer on `port` (80 or 443) of a
    loopback address of its own, so that URLs without a port can be served
    without touching anyone's 127.0.0.1:80. For TLS it gets a certificate
    for that address from the test CA."""
    made: list[RawServer] = []
    request.addfinalizer(lambda: [s.stop() for s in made])

    def make(port: int, tls: bool) -> RawServer:
        for _ in range(20):
            host = f"127.{random.randrange(1, 255)}.{random.randrange(256)}.{random.randrange(1, 255)}"
            context = None
            if tls:
                pair = _signed_by_ca(certs.ca.parent, f"addr-{host}", f"IP:{host}")
                context = pair.server_context()
            try:
                server = RawServer(host, port, context)
            except PermissionError:
                pytest.skip(f"binding port {port} needs root")
            except OSError:
                continue
            made.append(server)
            return server
        pytest.skip(f"no loopback address with port {port} free")

    return make


# url template: {h} is 127.0.0.1 with the server's port {p}; {a} is an address
# of its own served on the form's default port.
URL_FORMS = [
    # form, url, request line, Host header
    (1, "ws://{h}:{p}/tarq/v1", "GET /tarq/v1 HTTP/1.1", "{h}:{p}"),
    (1, "ws://{h}:{p}/a/b?site=7", "GET /a/b?site=7 HTTP/1.1", "{h}:{p}"),
    (2, "ws://{a}/tarq", "GET /tarq HTTP/1.1", "{a}"),
    (3, "ws://{h}:{p}", "GET / HTTP/1.1", "{h}:{p}"),
    (3, "ws://{h}:{p}/", "GET / HTTP/1.1", "{h}:{p}"),
    (3, "ws://localhost:{p}", "GET / HTTP/1.1", "localhost:{p}"),
    (4, "ws://{a}", "GET / HTTP/1.1", "{a}"),
    (4, "ws://{a}:web/ignored", "GET / HTTP/1.1", "{a}"),
    (5, "wss://{h}:{p}/secure/v2", "GET /secure/v2 HTTP/1.1", "{h}:{p}"),
    (6, "wss://{a}/tarq", "GET /tarq HTTP/1.1", "{a}:443"),
    (7, "wss://{h}:{p}", "GET / HTTP/1.1", "{h}:{p}"),
    (8, "wss://{a}", "GET / HTTP/1.1", "{a}:443"),
]


@pytest.mark.parametrize("form, url, request_line, host", URL_FORMS, ids=[u for _, u, _, _ in URL_FORMS])
def test_url_form_gives_request_line_and_host(form, url, request_line, host, agent_factory, rawserver_factory,
                                              default_port_server, certs):
    tls = url.startswith("wss")
    if "{a}" in url:
        server = default_port_server(443 if tls else 80, tls)
    else:
        server = rawserver_factory(tls=certs.server if tls else None)
    values = {"h": "127.0.0.1", "p": server.port, "a": server.host}
    agent_factory(url.format(**values), ca=certs.ca)
    conn = server.accept(PROTOCOL_TIMEOUT)
    got = conn.read_request()
    assert (got.request_line, got.header("Host")) == (request_line, host.format(**values)), f"form {form}"
    conn.send_handshake()
    assert "result" in call_raw(conn, "dxGetAbout", "after-handshake")


def test_an_ipv6_literal_in_brackets_is_a_host(devcloud_factory, agent_factory):
    """The development service prints such URLs for --host ::1. Before, the
    agent asked the resolver for the name "[" and never connected."""
    cloud = devcloud_factory(host="::1")
    assert cloud.url == f"ws://[::1]:{cloud.port}/"
    agent = agent_factory(cloud.url)
    connected = cloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    assert ["Host", f"[::1]:{cloud.port}"] in [list(h) for h in connected["headers"]]
    agent.wait_for_output(f"Connected to ws://[::1]:{cloud.port}/\n")


def test_handshake_request_is_exactly_nine_lines(agent_factory, rawserver):
    agent_factory(rawserver.url + "tarq", "0a:1b:2c:3d:4e:5f")
    got = rawserver.accept(PROTOCOL_TIMEOUT).read_request()
    assert got.raw.decode("latin-1") == (
        "GET /tarq HTTP/1.1\r\n"
        f"Host: 127.0.0.1:{rawserver.port}\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {got.key}\r\n"
        "Sec-WebSocket-Protocol: tarq-protocol\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Origin: 0a:1b:2c:3d:4e:5f\r\n"
        "\r\n"
    )
    assert len(got.key) == 24 and got.key.endswith("==")


# -- judging the reply ---------------------------------------------------------------------
@pytest.mark.parametrize("accept", ["wrong", "nospace"])
def test_bad_accept_value_abandons_the_attempt_and_retries_after_10_s(accept, agent_factory, rawserver):
    agent = agent_factory(rawserver.url)
    first = rawserver.accept(PROTOCOL_TIMEOUT)
    first.send_handshake(accept=accept)
    # Abandoned, not closed: no close frame, and nothing for the close callback.
    assert first.wait_closed() == b""
    abandoned = time.monotonic()
    second = rawserver.accept(RETRY_WINDOW)
    assert time.monotonic() - abandoned > PROTOCOL_TIMEOUT - 2
    second.complete_handshake()
    assert "result" in call_raw(second, "dxGetAbout", "second-attempt")
    # The first connection that succeeds is no reconnection.
    assert agent.count("ACK close.") == 0
    assert agent.count("ACK reconnection.") == 0


# Replies that are no WebSocket upgrade, abandoned like a wrong accept value
# (whose retry 10 s later the test above shows).
REFUSED_REPLIES = {
    "status-200": {"status_line": "HTTP/1.1 200 OK"},
    "http-1.0": {"status_line": "HTTP/1.0 101 Switching Protocols"},
    "over-long-status-line": {"status_line": "HTTP/1.1 101" + " " * 260},
    "status-line-only": {"accept": None, "protocol": None, "upgrade": None, "connection": None},
    "no-accept": {"accept": None},
    "no-upgrade": {"upgrade": None},
    "upgrade-to-another-protocol": {"upgrade": "Upgrade: h2c"},
    "no-connection": {"connection": None},
    "connection-without-upgrade-token": {"connection": "Connection: keep-alive"},
    "sub-protocol-not-offered": {"protocol": "chat"},
}


@pytest.mark.parametrize("case", sorted(REFUSED_REPLIES))
def test_replies_that_abandon_the_attempt(case, agent_factory, rawserver):
    agent = agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.send_handshake(**REFUSED_REPLIES[case])
    assert conn.wait_closed() == b""
    assert agent.count("ACK close.") == 0


ACCEPTED_REPLIES = {
    "no-sub-protocol": {"protocol": None},
    "names-and-values-in-other-cases": {"upgrade": "upgrade: WebSocket",
                                        "connection": "CONNECTION: keep-alive, upgrade"},
}


@pytest.mark.parametrize("case", sorted(ACCEPTED_REPLIES))
def test_replies_that_complete_the_handshake(case, agent_factory, rawserver):
    agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.send_handshake(**ACCEPTED_REPLIES[case])
    assert "result" in call_raw(conn, "dxGetAbout", case)


def test_bytes_after_the_reply_are_the_first_frame(agent_factory, rawserver):
    # The reply is read byte by byte, so a request in the same segment is not lost.
    agent_factory(rawserver.url)
    conn = rawserver.accept(PROTOCOL_TIMEOUT)
    conn.read_request()
    conn.send(conn.handshake_reply() + build_frame(OP_TEXT, rpc_text("dxGetAbout", "same-segment")))
    assert recv_answer(conn, "same-segment")["result"]["deviceId"] == DEFAULT_MAC


# -- control frames --------------------------------------------------------------------------
@pytest.mark.parametrize("payload, mask", [(b"abc", None), (b"abc", b"\x0f\x1e\x2d\x3c"), (b"", None)],
                         ids=["plain", "masked", "empty"])
def test_ping_is_answered_with_the_same_payload(payload, mask, agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    mark = agent.mark()
    conn.send_frame(OP_PING, payload, mask=mask)
    pong = conn.recv_frame()
    assert (pong.opcode, pong.fin, pong.masked, pong.payload) == (OP_PONG, True, True, payload)
    assert len(pong.header) == 6
    agent.wait_for_output("ACK ping.\n", since=mark)
    assert "result" in call_raw(conn, "dxGetAbout", "after-ping")
    assert agent.count("ACK ping.") == 1


@pytest.mark.parametrize("opcode", [OP_PING, OP_PONG, OP_CLOSE], ids=["ping", "pong", "close"])
def test_control_frame_over_125_bytes_fails_the_connection(opcode, agent_factory, rawserver):
    """A control frame carries at most 125 bytes. A longer one is a protocol
    error: closed with code 1002, and a long ping is not answered with an
    equally invalid pong."""
    agent, conn = start_on_raw(agent_factory, rawserver)
    mark = agent.mark()
    conn.send_frame(opcode, b"p" * 126)
    frame = conn.recv_frame()
    assert (frame.opcode, frame.fin, frame.masked, frame.payload) == (OP_CLOSE, True, True, struct.pack("!H", 1002))
    assert conn.wait_closed() == b""
    closed_at = agent.wait_for_output("ACK close.\n", since=mark)
    assert agent.count("ACK ping.", since=mark) == 0
    second = reconnect(rawserver, agent, since=closed_at)
    assert "result" in call_raw(second, "dxGetAbout", "after-reconnect")


def test_ping_from_the_service_library(agent, devcloud):
    assert devcloud.ping(DEFAULT_MAC, b"keep-alive")
    agent.wait_for_output("ACK ping.\n")


@pytest.mark.parametrize("payload", [b"", struct.pack("!H", 1000) + b"bye"], ids=["no-status", "status-1000"])
def test_server_close_is_answered_then_the_agent_reconnects(payload, agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    mark = agent.mark()
    conn.send_frame(OP_CLOSE, payload)
    expect_close_frame(conn)
    closed_at = agent.wait_for_output("ACK close.\n", since=mark)
    second = reconnect(rawserver, agent, since=closed_at)
    assert "result" in call_raw(second, "dxGetAbout", "after-reconnect")


def test_service_that_closes_at_once_is_not_stormed(agent_factory, rawserver):
    """A service that completes the handshake and closes at once gets the
    first reconnection at once, as after any close; that one closing within
    10 s counts as a failed attempt, so the next waits the usual 10 s instead
    of following within milliseconds. A connection made after that pause is
    an ordinary one again: its close is followed by a reconnection at once."""
    agent, first = start_on_raw(agent_factory, rawserver)
    first.close()
    second = rawserver.accept(PROTOCOL_TIMEOUT)  # at once, as after any close
    second.complete_handshake()
    agent.wait_for_output("ACK reconnection.\n")
    second.close()
    closed = time.monotonic()
    third = rawserver.accept(RETRY_WINDOW)
    assert time.monotonic() - closed > PROTOCOL_TIMEOUT - 1, "reconnected at once after a quick close"
    third.complete_handshake()
    assert "result" in call_raw(third, "dxGetAbout", "after-pause")
    third.close()
    closed = time.monotonic()
    rawserver.accept(PROTOCOL_TIMEOUT).complete_handshake()
    assert time.monotonic() - closed < 2
    assert rawserver.tcp_accepts == 4


# -- data frames -------------------------------------------------------------------------------
KEY = b"\x11\x22\x33\x44"
READ_ON = {
    "64-bit-length": lambda text: [build_frame(OP_TEXT, text, length_form=64)],
    "16-bit-length-for-a-short-text": lambda text: [build_frame(OP_TEXT, text, length_form=16)],
    "masked": lambda text: [build_frame(OP_TEXT, text, mask=KEY)],
    "binary": lambda text: [build_frame(OP_BINARY, text)],
    "lone-continuation-skipped": lambda text: [build_frame(OP_CONT, b"stray"), build_frame(OP_TEXT, text)],
    "unsolicited-pong-skipped": lambda text: [build_frame(OP_PONG, b"p"), build_frame(OP_TEXT, text)],
    "unassigned-opcodes-skipped": lambda text: [build_frame(3, b"x"), build_frame(11, b"y", mask=KEY),
                                                build_frame(OP_TEXT, text)],
    "reserved-bits-ignored": lambda text: [build_frame(OP_TEXT, text, rsv=0b111)],
}


@pytest.mark.parametrize("case", sorted(READ_ON))
def test_frames_the_agent_reads(case, agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    conn.send(b"".join(READ_ON[case](rpc_text("dxGetAbout", case))))
    assert recv_answer(conn, case)["result"]["deviceId"] == DEFAULT_MAC
    assert agent.count("ACK close.") == 0


def test_message_of_the_read_limit_is_answered(agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    conn.send_text(padded_request(READ_LIMIT, "limit"))
    assert recv_answer(conn, "limit")["result"]["deviceId"] == DEFAULT_MAC
    agent.wait_for_output(f"Received text frame: {READ_LIMIT}\n")


CLOSES = {
    "one-byte-over-the-limit": lambda: build_frame(OP_TEXT, padded_request(READ_LIMIT + 1, "refused")),
    # Refused from the header alone: the agent must not wait for the payload.
    "declared-over-the-limit": lambda: build_frame(OP_TEXT, b"", length=READ_LIMIT + 1),
    "declared-2**63": lambda: build_frame(OP_TEXT, b"", length_form=64, length=2**63 + 5),
    "text-with-fin-0": lambda: build_frame(OP_TEXT, rpc_text("dxGetAbout", "refused"), fin=False),
    "binary-with-fin-0": lambda: build_frame(OP_BINARY, rpc_text("dxGetAbout", "refused"), fin=False),
}


@pytest.mark.parametrize("case", sorted(CLOSES))
def test_frames_that_close_the_connection(case, agent_factory, rawserver):
    agent, conn = start_on_raw(agent_factory, rawserver)
    mark = agent.mark()
    conn.send(CLOSES[case]())
    expect_close_frame(conn)
    closed_at = agent.wait_for_output("ACK close.\n", since=mark)
    assert agent.count("Received text frame", since=mark) == 0
    second = reconnect(rawserver, agent, since=closed_at)
    assert "result" in call_raw(second, "dxGetAbout", "after-reconnect")


# -- what survives a reconnection ----------------------------------------------------------------
def test_reply_queued_while_disconnected_arrives_after_the_reconnect(agent_factory, rawserver, device_root):
    held = HeldCommandLoop(device_root)
    held.prepare()
    agent, conn = start_on_raw(agent_factory, rawserver)
    held.arm()
    conn.send_text(rpc_text("dxGetNetworkSettings", "held"))
    held.wait_held()

    conn.send_frame(OP_CLOSE)
    expect_close_frame(conn)
    agent.wait_for_output("ACK close.\n")
    # The reconnection is under way but not through: its handshake waits for us.
    second = rawserver.accept(PROTOCOL_TIMEOUT)
    second.read_request()
    mark = agent.mark()
    held.release("192.0.2.53")
    agent.wait_for_output('"id":"held"', since=mark)  # the reply is printed, then waits to be sent
    assert second.recv_available(0.5) == b""

    second.send_handshake()
    answer = recv_answer(second, "held")
    assert answer["result"]["dnsServer1"] == "192.0.2.53"
    agent.wait_for_output("ACK reconnection.\n")


def test_forty_seconds_of_silence_close_and_reconnect(devcloud_factory, agent_factory):
    quiet = devcloud_factory(ping_interval=None)
    agent = agent_factory(quiet.url)
    quiet.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    # The agent reconnects at once, so the service may see the second connection
    # before a waiter sees the device without one: wait for the second, then
    # look at how the first ended.
    quiet.wait_for_connections(DEFAULT_MAC, 2, timeout=40 + RETRY_WINDOW + PROTOCOL_TIMEOUT)
    first = quiet.wait_for_close(DEFAULT_MAC, 1, timeout=PROTOCOL_TIMEOUT)
    assert first["closed"] - first["opened"] > 40 - 5
    assert first["close_code"] == 1005  # the agent's close frame, without a status code
    agent.wait_for_output("ACK close.\n")
    agent.wait_for_output("ACK reconnection.\n")
    assert quiet.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC


# Under a sanitizer the agent answers the flood several times slower, so filling
# the loopback buffers (megabytes of answers) outlasts the test's minute while the
# answers still flow: a measure of speed, not of the give-up it checks.
@pytest.mark.slow_under_sanitizers
def test_service_that_stops_reading_is_left_after_the_wait(rawserver_factory, agent_factory):
    """A service that keeps the connection up but stops reading: the agent's
    answers back up until its send blocks. The blocked send gives up after the
    40-second wait, so the connection closes and the agent reconnects, rather
    than holding the write lock (which the close needs) for ever."""
    server = rawserver_factory()
    agent, conn = start_on_raw(agent_factory, server)
    # Requests until the answers stop coming out: the agent's send buffer and
    # our receive buffer are full, and its send blocks. We never read again.
    flood = build_frame(OP_TEXT, rpc_text("dxGetAbout", "flood").encode()) * 64
    conn.sock.settimeout(1.0)
    answered, still_since = -1, time.monotonic()
    deadline = time.monotonic() + 60
    while time.monotonic() - still_since < 2:
        assert time.monotonic() < deadline, "the agent kept sending answers nobody reads"
        try:
            conn.sock.sendall(flood)
        except socket.timeout:
            pass
        now_answered = agent.count('"id":"flood","result"')
        if now_answered != answered:
            answered, still_since = now_answered, time.monotonic()
    mark = agent.mark()
    second = server.accept(40 + RETRY_WINDOW + PROTOCOL_TIMEOUT)
    second.complete_handshake()
    agent.wait_for_output("ACK close.\n", since=mark)
    agent.wait_for_output("ACK reconnection.\n", since=mark)
    assert "result" in call_raw(second, "dxGetAbout", "after")

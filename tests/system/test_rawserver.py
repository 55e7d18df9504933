"""The raw WebSocket test server, checked against an independent peer (the
websockets library's client) so that what it builds and parses is real
RFC 6455, and its deliberate faults are faults."""

from __future__ import annotations

import asyncio
import socket
import struct

import pytest
import websockets
import websockets.client
from websockets.exceptions import InvalidHandshake

from conftest import client_context
from rawserver import (
    OP_BINARY,
    OP_CLOSE,
    OP_CONT,
    OP_PING,
    OP_PONG,
    OP_TEXT,
    RawSocket,
    accept_value,
    build_frame,
)


def test_accept_value_of_the_rfc_example():
    assert accept_value("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize(
    "length, form, header_len, second_byte",
    [
        (0, None, 2, 0),
        (125, None, 2, 125),
        (126, None, 4, 126),
        (65535, None, 4, 126),
        (65536, None, 10, 127),
        (100, 16, 4, 126),
        (100, 64, 10, 127),
    ],
)
def test_build_frame_length_forms(length, form, header_len, second_byte):
    frame = build_frame(OP_TEXT, b"a" * length, length_form=form)
    assert frame[0] == 0x81
    assert frame[1] == second_byte
    assert len(frame) == header_len + length
    if second_byte == 126:
        assert struct.unpack("!H", frame[2:4])[0] == length
    if second_byte == 127:
        assert struct.unpack("!Q", frame[2:10])[0] == length


def test_build_frame_flags_mask_and_declared_length():
    frame = build_frame(OP_CONT, b"abcd", fin=False, rsv=0b101, mask=b"\x01\x02\x03\x04", length=9)
    assert frame[0] == 0x50
    assert frame[1] == 0x80 | 9
    assert frame[2:6] == b"\x01\x02\x03\x04"
    assert frame[6:] == bytes([ord("a") ^ 1, ord("b") ^ 2, ord("c") ^ 3, ord("d") ^ 4])


def _socket_pair() -> tuple[RawSocket, RawSocket]:
    a, b = socket.socketpair()
    return RawSocket(a), RawSocket(b)


@pytest.mark.parametrize("form", [7, 16, 64])
@pytest.mark.parametrize("mask", [None, b"\xde\xad\xbe\xef"])
def test_recv_frame_reads_back_every_form(form, mask):
    left, right = _socket_pair()
    sent = left.send_frame(OP_BINARY, b"payload", length_form=form, mask=mask)
    frame = right.recv_frame(timeout=2)
    assert (frame.fin, frame.opcode, frame.payload, frame.length_form) == (True, OP_BINARY, b"payload", form)
    assert frame.masked == (mask is not None)
    assert frame.mask_key == (mask or b"")
    assert frame.header == sent[: len(frame.header)]
    left.close()
    right.close()


def test_recv_message_answers_pings_and_skips_pongs():
    left, right = _socket_pair()
    left.send_frame(OP_PING, b"abc", mask=b"\x00\x01\x02\x03")
    left.send_frame(OP_PONG, b"x")
    left.send_text("hello")
    assert right.recv_message(timeout=2).text == "hello"
    pong = left.recv_frame(timeout=2)
    assert (pong.opcode, pong.payload) == (OP_PONG, b"abc")


def test_waits_are_bounded_and_closes_are_seen():
    left, right = _socket_pair()
    with pytest.raises(socket.timeout):
        right.recv_frame(timeout=0.2)
    left.send(b"tail")
    left.close()
    assert right.wait_closed(timeout=2) == b"tail"


async def _library_client(url: str, **kwargs):
    async with websockets.client.connect(url, origin="dev-1", subprotocols=["tarq-protocol"], **kwargs) as ws:
        await ws.send("from client")
        return await asyncio.wait_for(ws.recv(), 5)


def _serve_one(server, reply, *frames) -> dict:
    """Accept one connection, answer the handshake with `reply` and send frames."""
    conn = server.accept()
    request = conn.read_request()
    conn.send_handshake(**reply)
    for frame in frames:
        conn.send(frame)
    return {"conn": conn, "request": request}


def test_correct_handshake_and_frames_against_a_library_client(rawserver):
    import threading

    seen = {}

    def serve():
        served = _serve_one(rawserver, {}, build_frame(OP_TEXT, "hi", length_form=64))
        conn = served["conn"]
        seen["request"] = served["request"]
        seen["text"] = conn.recv_frame()
        seen["close"] = conn.recv_frame()
        conn.send_frame(OP_CLOSE, seen["close"].payload)  # complete the closing handshake
        conn.close()

    worker = threading.Thread(target=serve)
    worker.start()
    received = asyncio.run(_library_client(rawserver.url))
    worker.join()
    assert received == "hi"
    request = seen["request"]
    assert request.method == "GET" and request.path == "/"
    assert request.header("origin") == "dev-1"
    assert request.header("Sec-WebSocket-Protocol") == "tarq-protocol"
    frame = seen["text"]
    assert frame.masked and frame.opcode == OP_TEXT and frame.text == "from client"
    assert seen["close"].opcode == OP_CLOSE and seen["close"].masked


@pytest.mark.parametrize(
    "reply",
    [
        {"accept": "wrong"},
        {"accept": None},
        {"status_line": "HTTP/1.1 200 OK"},
        {"status_line": "HTTP/1.1 404 Not Found"},
    ],
)
def test_faulty_handshakes_are_refused_by_a_library_client(rawserver, reply):
    import threading

    def serve_and_hang_up():
        # The client waits for us to hang up after it has judged the reply.
        _serve_one(rawserver, reply)["conn"].close()

    worker = threading.Thread(target=serve_and_hang_up)
    worker.start()
    with pytest.raises(InvalidHandshake):
        asyncio.run(_library_client(rawserver.url))
    worker.join()


def test_handshake_reply_forms(rawserver):
    client = socket.create_connection(("127.0.0.1", rawserver.port), timeout=5)
    client.sendall(b"GET /p HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    conn = server_conn = rawserver.accept()
    assert server_conn.read_request().path == "/p"
    good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert f"Sec-WebSocket-Accept: {good}\r\n".encode() in conn.handshake_reply()
    assert f"Sec-WebSocket-Accept:{good}\r\n".encode() in conn.handshake_reply(accept="nospace")
    assert b"Sec-WebSocket-Accept" not in conn.handshake_reply(accept=None)
    assert b"Sec-WebSocket-Accept: verbatim\r\n" in conn.handshake_reply(accept="verbatim")
    assert b"Upgrade: websocket\r\nConnection: Upgrade\r\n" in conn.handshake_reply()
    assert b"Upgrade" not in conn.handshake_reply(upgrade=None, connection=None)
    assert b"\r\nconnection: close\r\n" in conn.handshake_reply(connection="connection: close")
    lone_lf = conn.handshake_reply(status_line="HTTP/1.0 101 x", line_end="\n")
    assert lone_lf.startswith(b"HTTP/1.0 101 x\n") and lone_lf.endswith(b"\n\n") and b"\r" not in lone_lf
    client.close()


def test_tls_server_and_refused_tls_handshakes(rawserver_factory, certs):
    server = rawserver_factory(tls=certs.server)
    assert server.url.startswith("wss://")
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    tls = client_context(certs.ca).wrap_socket(raw, server_hostname="localhost")
    client = RawSocket(tls)
    conn = server.accept()
    client.send_text("over tls", mask=b"abcd")
    assert conn.recv_frame().text == "over tls"
    conn.send_frame(OP_TEXT, "back")
    assert client.recv_frame().text == "back"
    client.close()

    bad = rawserver_factory(tls=certs.expired)
    raw = socket.create_connection(("127.0.0.1", bad.port), timeout=5)
    with pytest.raises(socket.error):
        client_context(certs.ca).wrap_socket(raw, server_hostname="localhost")
    raw.close()
    with pytest.raises(TimeoutError):
        bad.accept(timeout=0.5)
    assert bad.tcp_accepts == 1 and len(bad.tls_errors) == 1

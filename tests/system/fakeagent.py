"""A few-line stand-in for the agent, for testing the test servers themselves.

It speaks to the service the way the agent does on the wire: an opening
handshake offering "tarq-protocol" with the device id as Origin, masked text
frames, pings answered with the same payload, a close answered with a bare
close frame and the socket closed at once. Requests are answered by
per-method handlers; everything it receives is kept for the test to inspect.
"""

from __future__ import annotations

import base64
import json
import os
import socket
import ssl
import threading
import time
from typing import Any, Callable

from rawserver import OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, PeerClosed, RawSocket, accept_value

Handler = Callable[[dict], list]


def echo_handler(device_id: str) -> Handler:
    """Answers any request with its params, as {"deviceId":..., "echo": params}."""

    def handle(request: dict) -> list:
        return [{"jsonrpc": "2.0", "id": request.get("id"), "result": {"deviceId": device_id, "echo": request.get("params")}}]

    return handle


class HandshakeRefused(ConnectionError):
    def __init__(self, status_line: str):
        super().__init__(status_line)
        self.status_line = status_line


class FakeAgent:
    def __init__(
        self,
        port: int,
        device_id: str,
        *,
        host: str = "127.0.0.1",
        ssl_context: ssl.SSLContext | None = None,
        server_hostname: str | None = None,
        origin: str | None = "",
        handlers: dict[str, Handler] | None = None,
    ):
        self.host, self.port, self.device_id = host, port, device_id
        self.ssl_context, self.server_hostname = ssl_context, server_hostname or host
        self.origin = device_id if origin == "" else origin
        self.handlers = handlers or {}
        self.default_handler = echo_handler(device_id)
        self.received: list[str] = []
        self.pings: list[bytes] = []
        self.closes: list[bytes] = []
        self.response_headers: str = ""
        self._cond = threading.Condition()
        self._sock: RawSocket | None = None
        self._thread: threading.Thread | None = None

    def connect(self, timeout: float = 10.0) -> "FakeAgent":
        raw = socket.create_connection((self.host, self.port), timeout=timeout)
        if self.ssl_context is not None:
            raw = self.ssl_context.wrap_socket(raw, server_hostname=self.server_hostname)
        self._sock = RawSocket(raw)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [
            "GET / HTTP/1.1",
            f"Host: {self.host}:{self.port}",
            "Upgrade: websocket",
            "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}",
            "Sec-WebSocket-Protocol: tarq-protocol",
            "Sec-WebSocket-Version: 13",
        ]
        if self.origin is not None:
            lines.append(f"Origin: {self.origin}")
        self._sock.send("\r\n".join(lines) + "\r\n\r\n")
        reply = self._sock.recv_until(b"\r\n\r\n", timeout).decode("latin-1")
        status = reply.split("\r\n", 1)[0]
        if " 101 " not in status + " ":
            self._sock.close()
            raise HandshakeRefused(status)
        if f"Sec-WebSocket-Accept: {accept_value(key)}" not in reply:
            raise AssertionError(f"bad accept value in {reply!r}")
        self.response_headers = reply
        self._thread = threading.Thread(target=self._read_loop, name=f"fakeagent-{self.device_id}", daemon=True)
        self._thread.start()
        return self

    # -- the reader thread ---------------------------------------------------
    def _read_loop(self) -> None:
        while True:
            try:
                frame = self._sock.recv_frame(timeout=3600)
            except (PeerClosed, OSError, ValueError):
                break
            if frame.opcode == OP_PING:
                self._send(OP_PONG, frame.payload)
                self._note(self.pings, frame.payload)
            elif frame.opcode == OP_CLOSE:
                self._note(self.closes, frame.payload)
                self._send(OP_CLOSE, b"")
                break
            elif frame.opcode in (OP_TEXT, OP_BINARY):
                self._note(self.received, frame.text)
                self._answer(frame.text)
        self._sock.close()
        with self._cond:
            self._cond.notify_all()

    def _note(self, where: list, item) -> None:
        with self._cond:
            where.append(item)
            self._cond.notify_all()

    def _answer(self, text: str) -> None:
        try:
            request = json.loads(text)
        except ValueError:
            return
        if not isinstance(request, dict) or "method" not in request:
            return
        handler = self.handlers.get(request["method"], self.default_handler)
        for message in handler(request):
            self.send_json(message)

    # -- sending -------------------------------------------------------------
    def _send(self, opcode: int, payload: bytes | str) -> None:
        try:
            self._sock.send_frame(opcode, payload, mask=os.urandom(4))
        except OSError:
            pass

    def send_text(self, text: str) -> None:
        self._send(OP_TEXT, text)

    def send_json(self, message: Any) -> None:
        self.send_text(json.dumps(message, separators=(",", ":")))

    def notify(self, method: str, params: dict) -> None:
        self.send_json({"jsonrpc": "2.0", "method": method, "params": {"deviceId": self.device_id, **params}})

    # -- inspection ----------------------------------------------------------
    def wait_for(self, check: Callable[[], Any], timeout: float = 10.0) -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not (found := check()):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("fake agent: condition not met in time")
                self._cond.wait(remaining)
            return found

    def wait_closed(self, timeout: float = 10.0) -> None:
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError("fake agent: connection still open")

    def close(self) -> None:
        """Close like the agent does: a bare masked close frame, then the socket."""
        if self._sock is not None:
            self._send(OP_CLOSE, b"")
            try:
                self._sock.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        if self._thread is not None:
            self._thread.join(5)

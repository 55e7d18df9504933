"""A WebSocket peer on plain sockets, for tests where the agent must meet a
server that breaks the rules.

The development cloud service is built on a WebSocket library that refuses to
produce malformed traffic, so tests that need a wrong accept value, an odd
status line, an unmasked or fragmented frame or a length in an unusual form
use this server instead. Nothing here is asynchronous: one thread accepts,
and the test drives each connection step by step with timeouts.

    with RawServer() as srv:
        start_agent(srv.url)
        conn = srv.accept()
        req = conn.read_request()
        conn.send_handshake(accept="correct")
        conn.send_frame(OP_TEXT, b"{}", length_form=64)
        frame = conn.recv_frame()
"""

from __future__ import annotations

import base64
import hashlib
import queue
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA

DEFAULT_TIMEOUT = 10.0


def accept_value(key: str) -> str:
    """The Sec-WebSocket-Accept value that answers a client's key."""
    digest = hashlib.sha1((key + GUID).encode("ascii")).digest()
    return base64.b64encode(digest).decode("ascii")


def mask_bytes(payload: bytes, key: bytes) -> bytes:
    """XOR with the 4-byte masking key; applying it twice gives the input."""
    if not key:
        return bytes(payload)
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def build_frame(
    opcode: int,
    payload: bytes | str = b"",
    *,
    fin: bool = True,
    rsv: int = 0,
    mask: bytes | None = None,
    length_form: int | None = None,
    length: int | None = None,
) -> bytes:
    """Encode one frame, allowing forms a correct peer would never send.

    mask: a 4-byte key sets the MASK bit and masks the payload; None sends it
    in the clear. length_form: 7, 16 or 64 forces that length encoding (the
    shortest form when None), even where it is not the minimal one. length:
    a declared payload length that differs from the real one (for frames that
    lie about their size); the payload bytes are sent as given.
    """
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    declared = len(payload) if length is None else length
    if length_form is None:
        length_form = 7 if declared <= 125 else 16 if declared <= 0xFFFF else 64
    byte0 = (0x80 if fin else 0) | ((rsv & 0x7) << 4) | (opcode & 0xF)
    mask_bit = 0x80 if mask is not None else 0
    if length_form == 7:
        if declared > 127:
            raise ValueError("a 7-bit length holds at most 127")
        header = bytes([byte0, mask_bit | declared])
    elif length_form == 16:
        header = bytes([byte0, mask_bit | 126]) + struct.pack("!H", declared)
    elif length_form == 64:
        header = bytes([byte0, mask_bit | 127]) + struct.pack("!Q", declared)
    else:
        raise ValueError(f"length_form must be 7, 16 or 64, not {length_form}")
    if mask is not None:
        if len(mask) != 4:
            raise ValueError("a masking key has 4 bytes")
        return header + mask + mask_bytes(payload, mask)
    return header + payload


@dataclass
class Frame:
    """One frame as it came off the wire, payload already unmasked."""

    fin: bool
    rsv: int
    opcode: int
    masked: bool
    mask_key: bytes
    payload: bytes
    header: bytes  # the raw header bytes, masking key included

    @property
    def text(self) -> str:
        return self.payload.decode("utf-8", errors="replace")

    @property
    def length_form(self) -> int:
        """7, 16 or 64: which length encoding the sender chose."""
        code = self.header[1] & 0x7F
        return 16 if code == 126 else 64 if code == 127 else 7


@dataclass
class HandshakeRequest:
    """The opening handshake request as the client sent it."""

    raw: bytes
    request_line: str
    headers: list[tuple[str, str]] = field(default_factory=list)

    def header(self, name: str) -> str | None:
        """First value of a header, name compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def method(self) -> str:
        return self.request_line.split(" ")[0]

    @property
    def path(self) -> str:
        parts = self.request_line.split(" ")
        return parts[1] if len(parts) > 1 else ""

    @property
    def key(self) -> str | None:
        return self.header("Sec-WebSocket-Key")


class PeerClosed(ConnectionError):
    """The other side closed the stream before the expected bytes arrived."""


class RawSocket:
    """A socket with a receive buffer and frame helpers; usable on either side.

    Every read waits at most `timeout` seconds and raises socket.timeout after
    that, so a test never hangs on a silent peer.
    """

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self._buf = bytearray()
        self._send_lock = threading.Lock()

    # -- bytes ---------------------------------------------------------------
    def send(self, data: bytes | str) -> None:
        if isinstance(data, str):
            data = data.encode("utf-8")
        with self._send_lock:
            self.sock.sendall(data)

    def _fill(self, deadline: float) -> None:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out waiting for the peer")
        self.sock.settimeout(remaining)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise PeerClosed("peer closed the connection")
        self._buf += chunk

    def recv_exact(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self._buf) < n:
            self._fill(deadline)
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def recv_until(self, marker: bytes, timeout: float = DEFAULT_TIMEOUT, limit: int = 65536) -> bytes:
        """Bytes up to and including marker; what follows stays buffered."""
        deadline = time.monotonic() + timeout
        while True:
            pos = self._buf.find(marker)
            if pos >= 0:
                end = pos + len(marker)
                data = bytes(self._buf[:end])
                del self._buf[:end]
                return data
            if len(self._buf) > limit:
                raise ValueError(f"no {marker!r} within {limit} bytes")
            self._fill(deadline)

    def recv_available(self, timeout: float = 0.5) -> bytes:
        """Whatever arrives within timeout (buffered bytes first); b'' if none."""
        if not self._buf:
            try:
                self._fill(time.monotonic() + timeout)
            except (socket.timeout, PeerClosed):
                return b""
        data = bytes(self._buf)
        self._buf.clear()
        return data

    def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> bytes:
        """Read until the peer closes the stream; returns what came before.

        Raises socket.timeout when the peer keeps the connection open.
        """
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._fill(deadline)
            except PeerClosed:
                break
            except (ConnectionResetError, ssl.SSLError):
                break
        data = bytes(self._buf)
        self._buf.clear()
        return data

    # -- frames --------------------------------------------------------------
    def send_frame(self, opcode: int, payload: bytes | str = b"", **kwargs) -> bytes:
        """Build (see build_frame) and send one frame; returns the bytes sent."""
        data = build_frame(opcode, payload, **kwargs)
        self.send(data)
        return data

    def send_text(self, text: str, **kwargs) -> bytes:
        return self.send_frame(OP_TEXT, text, **kwargs)

    def recv_frame(self, timeout: float = DEFAULT_TIMEOUT) -> Frame:
        deadline = time.monotonic() + timeout

        def take(n: int) -> bytes:
            return self.recv_exact(n, max(deadline - time.monotonic(), 0.001))

        head = take(2)
        code = head[1] & 0x7F
        ext = take(2) if code == 126 else take(8) if code == 127 else b""
        if code == 126:
            length = struct.unpack("!H", ext)[0]
        elif code == 127:
            length = struct.unpack("!Q", ext)[0]
        else:
            length = code
        masked = bool(head[1] & 0x80)
        key = take(4) if masked else b""
        payload = take(length) if length else b""
        return Frame(
            fin=bool(head[0] & 0x80),
            rsv=(head[0] >> 4) & 0x7,
            opcode=head[0] & 0xF,
            masked=masked,
            mask_key=key,
            payload=mask_bytes(payload, key) if masked else payload,
            header=head + ext + key,
        )

    def recv_message(self, timeout: float = DEFAULT_TIMEOUT, answer_pings: bool = True) -> Frame:
        """Next text or binary frame, skipping pongs and answering pings."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.recv_frame(max(deadline - time.monotonic(), 0.001))
            if frame.opcode == OP_PING and answer_pings:
                self.send_frame(OP_PONG, frame.payload)
                continue
            if frame.opcode == OP_PONG:
                continue
            return frame

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class RawConnection(RawSocket):
    """Server side of one accepted connection."""

    def __init__(self, sock: socket.socket, address):
        super().__init__(sock)
        self.address = address
        self.request: HandshakeRequest | None = None

    def read_request(self, timeout: float = DEFAULT_TIMEOUT) -> HandshakeRequest:
        raw = self.recv_until(b"\r\n\r\n", timeout)
        lines = raw.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        self.request = HandshakeRequest(raw=raw, request_line=lines[0], headers=headers)
        return self.request

    def handshake_reply(
        self,
        *,
        status_line: str = "HTTP/1.1 101 Switching Protocols",
        accept: str | None = "correct",
        protocol: str | None = "tarq-protocol",
        upgrade: str | None = "Upgrade: websocket",
        connection: str | None = "Connection: Upgrade",
        extra_headers: tuple[str, ...] = (),
        line_end: str = "\r\n",
    ) -> bytes:
        """The bytes of a handshake reply, in one of the forms tests need.

        accept: "correct" (the right value), "wrong" (a valid-looking value
        for another key), "nospace" (the right value without the space after
        the colon), None (no Sec-WebSocket-Accept line), or any other text,
        sent as the value verbatim. upgrade, connection: the whole line, or
        None to leave it out.
        """
        key = self.request.key if self.request and self.request.key else ""
        lines = [status_line] + [line for line in (upgrade, connection) if line is not None]
        if accept == "correct":
            lines.append("Sec-WebSocket-Accept: " + accept_value(key))
        elif accept == "wrong":
            lines.append("Sec-WebSocket-Accept: " + accept_value(key + "x"))
        elif accept == "nospace":
            lines.append("Sec-WebSocket-Accept:" + accept_value(key))
        elif accept is not None:
            lines.append("Sec-WebSocket-Accept: " + accept)
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        lines.extend(extra_headers)
        return (line_end.join(lines) + line_end + line_end).encode("latin-1")

    def send_handshake(self, **kwargs) -> bytes:
        """Send handshake_reply(**kwargs) (reading the request first if needed)."""
        if self.request is None:
            self.read_request()
        data = self.handshake_reply(**kwargs)
        self.send(data)
        return data

    def complete_handshake(self, timeout: float = DEFAULT_TIMEOUT) -> HandshakeRequest:
        """Read the request and answer it correctly: the usual first step."""
        request = self.read_request(timeout)
        self.send_handshake()
        return request


class RawServer:
    """Listens on 127.0.0.1 and hands each accepted connection to the test.

    ssl_context: a server-side context to wrap accepted sockets in TLS. A TLS
    handshake that fails (the agent refusing our certificate, say) does not
    yield a connection; the error is kept in tls_errors instead.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, ssl_context: ssl.SSLContext | None = None):
        self.host = host
        self.ssl_context = ssl_context
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._accepted: queue.Queue[RawConnection] = queue.Queue()
        self._all: list[RawConnection] = []
        self.tls_errors: list[Exception] = []
        self.tcp_accepts = 0  # every TCP connection, TLS failures included
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, name="rawserver-accept", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        scheme = "wss" if self.ssl_context else "ws"
        return f"{scheme}://{self.host}:{self.port}/"

    def _accept_loop(self) -> None:
        self._listener.settimeout(0.2)
        while not self._stopping.is_set():
            try:
                sock, address = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.tcp_accepts += 1
            if self.ssl_context is not None:
                try:
                    sock.settimeout(DEFAULT_TIMEOUT)
                    sock = self.ssl_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as exc:
                    self.tls_errors.append(exc)
                    sock.close()
                    continue
            conn = RawConnection(sock, address)
            self._all.append(conn)
            self._accepted.put(conn)

    def accept(self, timeout: float = DEFAULT_TIMEOUT) -> RawConnection:
        """The next accepted connection; raises TimeoutError when none comes."""
        try:
            return self._accepted.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no connection within {timeout} s") from None

    def stop(self) -> None:
        self._stopping.set()
        try:
            self._listener.close()
        except OSError:
            pass
        self._thread.join(timeout=5)
        for conn in self._all:
            conn.close()

    def __enter__(self) -> "RawServer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

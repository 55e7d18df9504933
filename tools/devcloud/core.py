"""The development cloud service: accepts agents and lets people and tests talk to them.

`DevCloud` runs its own asyncio loop on a background thread, so every public
method is an ordinary blocking call with a timeout and can be used from
pytest or a script without knowing about asyncio. All that the service sees
and sends goes into one event log, in order, with a sequence number; waits
are conditions on that log, which is how late messages (an error object that
follows a reply with the same id) are never missed.
"""

from __future__ import annotations

import asyncio
import functools
import itertools
import json
import ssl
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any, Callable, Iterable

import websockets
import websockets.server
from websockets.exceptions import ConnectionClosed

from . import certs
from .textsafe import dumps, parse_or_none
from .tlsgate import DEFAULT_MAX_HANDSHAKES, HandshakeGate

SUBPROTOCOL = "tarq-protocol"
# The two notifications the agent sends unasked.
STATUS_UPDATES = "dsLogStatusUpdates"
EVENT_NOTIFICATIONS = "dsEventNotifications"
# What each of them carries: the member with its list, and what one element is.
NOTIFICATION_ELEMENTS = {STATUS_UPDATES: ("updates", "status"), EVENT_NOTIFICATIONS: ("events", "event")}
DEFAULT_TIMEOUT = 10.0
# The largest message the agent reads (its receive buffer); it closes the
# connection on a longer one, so a request above this is never answered.
AGENT_MESSAGE_LIMIT = 33792
# How long an answer may still come after the connection its request went
# out on closed: the agent sends an answer it had queued on its next
# connection, which it usually opens at once.
ANSWER_AFTER_CLOSE = 5.0

# What the close codes a connection can end with say, for people.
CLOSE_CODE_MEANINGS = {
    1000: "normal closure",
    1001: "going away",
    1002: "protocol error",
    1003: "unsupported data",
    1005: "closed without a status code",
    1006: "connection dropped without a close frame",
    1007: "invalid frame payload data",
    1008: "policy violation",
    1009: "message too big",
    1011: "internal error",
}

# Event kinds in the log.
CONNECTED = "connected"
DISCONNECTED = "disconnected"
RECEIVED = "received"
SENT = "sent"
REFUSED = "refused"


def _tls_failure(exc: ssl.SSLError) -> str:
    """What a failed TLS handshake says to a person: a plain ws:// client
    (its HTTP request read as a TLS record) is named as such."""
    if exc.reason == "HTTP_REQUEST":
        return "a plain ws:// client on the wss port (it sent HTTP where TLS was expected)"
    return f"TLS handshake failed: {exc.reason or exc}"


# A client that waited in the accept queue longer than it would, and left.
LEFT_BEFORE_HANDSHAKE = "the client left before its TLS handshake began (it waited in the accept queue)"


class DeviceNotConnected(LookupError):
    """The device has no open connection to this service."""


class CallTimeout(TimeoutError):
    """No answer with the request's id arrived in time."""


class ConnectionClosedBeforeAnswer(CallTimeout):
    """The connection the request went out on closed before an answer came.

    A CallTimeout that comes early: nothing can answer that request any more
    (a device answers on the connection it was asked on). Carries the
    device, the connection number, its close code and reason, and the
    request's size in bytes.
    """

    def __init__(self, request_id: Any, device: str, connection: int, close_code, close_reason: str, size: int):
        self.request_id, self.device, self.connection = request_id, device, connection
        self.close_code, self.close_reason, self.size = close_code, close_reason, size
        super().__init__(self._describe())

    def _describe(self) -> str:
        meaning = CLOSE_CODE_MEANINGS.get(self.close_code, "no meaning assigned")
        text = (
            f"connection #{self.connection} of {self.device} closed before request {self.request_id!r} was answered "
            f"(close code {self.close_code}: {meaning}"
            + (f", reason {self.close_reason!r}" if self.close_reason else "")
            + ")"
        )
        if self.size > AGENT_MESSAGE_LIMIT:
            text += (
                f"; the request was {self.size} bytes, more than the {AGENT_MESSAGE_LIMIT} bytes the agent reads"
                " in one message, so the agent dropped it and closed"
            )
        return text


@dataclass(frozen=True)
class Event:
    """One entry of the event log.

    kind: "connected", "disconnected", "received", "sent" or "refused".
    text: the frame's text for received and sent frames (exactly as on the
    wire, so tests can check number forms and member order); data: that text
    parsed as JSON, or None when it is not JSON.
    """

    seq: int
    time: float
    device: str
    kind: str
    connection: int
    text: str = ""
    data: Any = None
    binary: bool = False
    detail: dict = field(default_factory=dict)

    def _member(self, name: str) -> Any:
        return self.data.get(name) if isinstance(self.data, dict) else None

    @property
    def id(self) -> Any:
        return self._member("id")

    @property
    def method(self) -> str | None:
        return self._member("method")

    @property
    def params(self) -> Any:
        return self._member("params")

    @property
    def result(self) -> Any:
        return self._member("result")

    @property
    def error(self) -> dict | None:
        return self._member("error")

    @property
    def is_notification(self) -> bool:
        return isinstance(self.data, dict) and "method" in self.data and "id" not in self.data

    @property
    def is_answer(self) -> bool:
        return isinstance(self.data, dict) and ("result" in self.data or "error" in self.data)

    def to_json(self) -> dict:
        out = {
            "seq": self.seq,
            "time": self.time,
            "device": self.device,
            "kind": self.kind,
            "connection": self.connection,
        }
        if self.kind in (RECEIVED, SENT):
            out["text"] = self.text
            out["binary"] = self.binary
        out.update(self.detail)
        return out


@dataclass
class _Connection:
    device: str
    index: int  # 1-based count of this device's connections
    # Released when the connection closes: the protocol object holds buffers
    # and TLS state, and a long run keeps every connection's record.
    ws: websockets.server.WebSocketServerProtocol | None
    remote: str
    path: str
    headers: list[tuple[str, str]]
    subprotocol: str | None
    opened: float
    closed: float | None = None
    close_code: int | None = None
    close_reason: str = ""

    def info(self) -> dict:
        return {
            "device": self.device,
            "connection": self.index,
            "remote": self.remote,
            "path": self.path,
            "headers": [list(h) for h in self.headers],
            "subprotocol": self.subprotocol,
            "opened": self.opened,
            "closed": self.closed,
            "close_code": self.close_code,
            "close_reason": self.close_reason,
        }


def _parse(text: str) -> Any:
    # Whatever a peer sends, too deep or not JSON at all, is logged as text.
    return parse_or_none(text)


def notification_elements(data: Any) -> list[tuple[str, dict]]:
    """("status", update) and ("event", event) pairs of one parsed frame, in
    order; [] for anything but the agent's two notifications."""
    if not isinstance(data, dict) or "id" in data or not isinstance(data.get("params"), dict):
        return []
    member, kind = NOTIFICATION_ELEMENTS.get(data.get("method"), (None, None))
    items = data["params"].get(member) if member else None
    return [(kind, item) for item in items if isinstance(item, dict)] if isinstance(items, list) else []


def _host_port(host: str, port: int) -> str:
    """host:port, with an IPv6 address in brackets as URLs write it."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class DevCloud:
    """The service, on a background thread.

    host, port: where agents connect (port 0 picks a free one; see .port).
    ssl_context: a server-side context for wss://, or None for ws://.
    ping_interval, ping_timeout: the library's keepalive pings (None turns
    them off). The agent drops a connection after 40 s without a byte from
    the service, so the interval must stay well below that unless a test
    wants to see exactly that drop.
    on_event: called with each Event as it is logged, on the thread that
    logged it (the command line uses it to print); it must not block.
    max_events: keep at most this many events (oldest dropped); None keeps all.
    backlog: the listen backlog (asyncio's default is 100); a fleet that
    reconnects in one second needs more.
    max_handshakes: TLS handshakes in progress at once on a wss:// port; the
    connections past them wait in the listen backlog, first come first
    served (tlsgate). 0 takes every connection as it comes.
    client_ca: a PEM file of the CA that issues device certificates: every
    agent must present one, and its Origin must be the MAC the certificate
    names (subject CN, or a SAN URI urn:dev:mac:<12 hex digits>).
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        ssl_context: ssl.SSLContext | None = None,
        *,
        ping_interval: float | None = 20.0,
        ping_timeout: float | None = 20.0,
        close_timeout: float = 5.0,
        on_event: Callable[[Event], None] | None = None,
        max_events: int | None = None,
        id_prefix: str = "dc",
        backlog: int = 100,
        max_handshakes: int = DEFAULT_MAX_HANDSHAKES,
        client_ca: str | None = None,
    ):
        self.host = host
        # With a client CA every agent must present a certificate it issued,
        # and the device id comes from that certificate.
        self.client_ca = client_ca
        if client_ca:
            if ssl_context is None:
                raise ValueError("a client CA needs wss:// (an ssl_context)")
            ssl_context.verify_mode = ssl.CERT_REQUIRED
            ssl_context.load_verify_locations(cafile=client_ca)
        self._requested_port = port
        self.ssl_context = ssl_context
        self.ping_interval = ping_interval
        self.ping_timeout = ping_timeout
        self.close_timeout = close_timeout
        # Each is called with every Event as it is logged (the printer, the metrics).
        self._listeners: list[Callable[[Event], None]] = [on_event] if on_event is not None else []
        self._max_events = max_events
        self._id_prefix = id_prefix
        self.backlog = backlog
        self.max_handshakes = max_handshakes
        self._ids = itertools.count(1)
        self._cond = threading.Condition()
        self._events: list[Event] = []
        self._seq = 0
        self._connections: dict[str, list[_Connection]] = {}
        self._open: dict[str, int] = {}  # open connections per device, so no check walks the history
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server = None
        self._options: dict = {}
        self._stopped = None
        self.port: int | None = None

    # -- life cycle ----------------------------------------------------------
    def start(self) -> "DevCloud":
        """Bind and serve; returns once agents can connect."""
        if self._thread is not None:
            raise RuntimeError("already started")
        ready = threading.Event()
        failure: list[BaseException] = []
        self._thread = threading.Thread(target=self._run, args=(ready, failure), name="devcloud", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self) -> None:
        """Close every connection (close code 1001) and the listener; idempotent."""
        if self._thread is None:
            return
        if self._loop is not None and self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set)
        self._thread.join(timeout=self.close_timeout + 10)
        self._thread = None

    def __enter__(self) -> "DevCloud":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        """The URL an agent is given, e.g. ws://127.0.0.1:8765/."""
        scheme = "wss" if self.ssl_context else "ws"
        return f"{scheme}://{_host_port(self.host, self.port)}/"

    def _run(self, ready: threading.Event, failure: list) -> None:
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._serve(ready))
        except BaseException as exc:  # surfaced by start()
            failure.append(exc)
        finally:
            ready.set()
            self._loop.close()

    def _watch_tls_handshakes(self) -> None:
        """Log every TLS handshake that fails on the wss port, a plain ws://
        client's included: asyncio drops them without a word, and an agent
        given the wrong scheme or a certificate it refuses would otherwise
        just never appear. The context's SSL objects are made by our own
        class (sslobject_class, which asyncio's wrap_bio uses), so the
        context passed in is changed for every server that uses it."""
        devcloud = self

        class _WatchedSSLObject(ssl.SSLObject):
            def do_handshake(self) -> None:
                try:
                    super().do_handshake()
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    raise
                except ssl.SSLError as exc:
                    devcloud._log("", REFUSED, 0, detail={"reason": _tls_failure(exc)})
                    raise

        self.ssl_context.sslobject_class = _WatchedSSLObject

    async def _serve(self, ready: threading.Event) -> None:
        self._stopped = asyncio.Event()
        devcloud = self

        class _AgentProtocol(websockets.server.WebSocketServerProtocol):
            # process_request given to serve() would not see the connection,
            # whose TLS peer certificate names the device.
            async def process_request(self, path, headers):
                return await devcloud._check_request(self, path, headers)

        options = {
            "subprotocols": [SUBPROTOCOL],
            "create_protocol": _AgentProtocol,
            "max_size": None,
            "ping_interval": self.ping_interval,
            "ping_timeout": self.ping_timeout,
            "close_timeout": self.close_timeout,
        }
        if self.ssl_context is not None:
            self._watch_tls_handshakes()
        self._options = options
        await self._listen()
        self.port = self._server.sockets[0].getsockname()[1]
        ready.set()
        await self._stopped.wait()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    async def _listen(self) -> None:
        options = self._options
        if self.ssl_context is not None and self.max_handshakes > 0:
            self._server = await self._serve_gated(options)
        else:
            self._server = await websockets.server.serve(
                self._handle,
                self.host,
                self._requested_port,
                ssl=self.ssl_context,
                compression=None,
                # Connections the kernel completes before the loop accepts them;
                # past it (capped by net.core.somaxconn) a client's handshake is
                # dropped and its SYN retried a second or more later.
                backlog=self.backlog,
                **options,
            )

    # -- the agent port alone: a blackout the console and the history live through
    def close_agent_port(self, timeout: float = 30.0) -> None:
        """Stop listening for agents and close every connection with 1001, as
        stop() does, while the service (its log, its clients) stays."""

        async def close():
            if self._server is not None:
                server, self._server = self._server, None
                server.close()
                await server.wait_closed()

        self._submit(close(), timeout)

    def open_agent_port(self, backlog: int | None = None, timeout: float = 30.0) -> None:
        """Listen for agents again, on the same port (and with `backlog` if given)."""

        async def reopen():
            if self._server is None:
                self._requested_port = self.port  # agents come back to the port they know
                await self._listen()

        if backlog is not None:
            self.backlog = backlog
        self._submit(reopen(), timeout)

    @property
    def agent_port_open(self) -> bool:
        return self._server is not None

    async def _serve_gated(self, options: dict) -> websockets.server.WebSocketServer:
        """wss:// through a HandshakeGate: the pieces serve() puts together
        around asyncio's server (websockets' WebSocketServer.wrap), with the
        gate in its place."""
        ws_server = websockets.server.WebSocketServer()
        options = dict(options)
        protocol = options.pop("create_protocol")
        factory = functools.partial(
            protocol, self._handle, ws_server, host=self.host, port=self._requested_port, secure=True, **options)
        gate = await HandshakeGate.listen(
            self.host, self._requested_port, self.backlog, factory, self.ssl_context, self.max_handshakes,
            on_left=lambda: self._log("", REFUSED, 0, detail={"reason": LEFT_BEFORE_HANDSHAKE}))
        ws_server.wrap(gate)
        return ws_server

    # -- the agent side ------------------------------------------------------
    async def _check_request(self, protocol, path: str, headers) -> tuple | None:
        """The device is known by its Origin, which must be a MAC address: a
        web page's Origin (http://...) is no switch and must not receive calls
        meant for one. With a client CA the certificate names the device, and
        an Origin that names another is refused."""
        origin = headers.get("Origin")
        if not origin:
            return self._refuse(path, "no Origin header", b"Origin header (the device id) required\n")
        if not certs.is_mac(origin):
            return self._refuse(path, f"Origin {json.dumps(origin[:200])} is not a MAC address",
                                b"Origin must be the device's MAC address\n")
        ssl_object = protocol.transport.get_extra_info("ssl_object") if protocol.transport else None
        peer = ssl_object.getpeercert() if ssl_object is not None else None
        if self.client_ca:
            certified = certs.device_of_certificate(peer or {})
            if certified is None:
                return self._refuse(path, "the client certificate names no MAC address (CN or SAN urn:dev:mac:)",
                                    b"client certificate names no device\n")
            if certified.lower() != origin.lower():
                return self._refuse(path, f"Origin {origin} names another device than its certificate ({certified})",
                                    b"Origin names another device than the client certificate\n")
        return None

    def _refuse(self, path: str, reason: str, body: bytes) -> tuple:
        self._log("", REFUSED, 0, detail={"path": path, "reason": reason})
        return (HTTPStatus.FORBIDDEN, [], body)

    async def _handle(self, ws: websockets.server.WebSocketServerProtocol) -> None:
        conn = self._register(ws)
        try:
            async for message in ws:
                self._record(conn, RECEIVED, message)
        except ConnectionClosed:
            pass
        finally:
            with self._cond:
                conn.closed = time.time()
                conn.close_code = ws.close_code
                conn.close_reason = ws.close_reason or ""
                conn.ws = None
                self._open[conn.device] -= 1
            self._log(
                conn.device,
                DISCONNECTED,
                conn.index,
                detail={"close_code": ws.close_code, "close_reason": ws.close_reason or ""},
            )

    def _register(self, ws) -> _Connection:
        device = ws.request_headers["Origin"]
        host, port = ws.remote_address[:2]
        with self._cond:
            history = self._connections.setdefault(device, [])
            conn = _Connection(
                device=device,
                index=len(history) + 1,
                ws=ws,
                remote=_host_port(host, port),
                path=ws.path,
                headers=list(ws.request_headers.raw_items()),
                subprotocol=ws.subprotocol,
                opened=time.time(),
            )
            history.append(conn)
            self._open[device] = self._open.get(device, 0) + 1
        self._log(
            device,
            CONNECTED,
            conn.index,
            detail={"remote": conn.remote, "path": conn.path, "subprotocol": conn.subprotocol},
        )
        return conn

    def _record(self, conn: _Connection, kind: str, message: str | bytes) -> Event:
        binary = isinstance(message, bytes)
        text = message.decode("utf-8", errors="replace") if binary else message
        return self._log(conn.device, kind, conn.index, text=text, data=_parse(text), binary=binary)

    def _log(self, device: str, kind: str, connection: int, **fields) -> Event:
        with self._cond:
            self._seq += 1
            event = Event(seq=self._seq, time=time.time(), device=device, kind=kind, connection=connection, **fields)
            self._events.append(event)
            if self._max_events is not None and len(self._events) > self._max_events:
                del self._events[: len(self._events) - self._max_events]
            self._cond.notify_all()
        for listener in self._listeners:
            listener(event)
        return event

    def add_listener(self, listener: Callable[[Event], None], *, from_start: bool = False) -> None:
        """Call `listener` with every Event logged from now on, on the thread that
        logged it; it must not block. With from_start, it first gets the events
        logged before (those still kept), each once: a listener added late (a
        console opened on a running service) then counts from the service's
        start. An event logged just before may still be on its way to the
        listeners; the replay has it, so the live call is skipped."""
        if not from_start:
            self._listeners.append(listener)
            return

        def after_replay(event: Event, replayed: int = 0) -> None:
            if event.seq > replayed:
                listener(event)

        with self._cond:
            past = list(self._events)
            self._listeners.append(functools.partial(after_replay, replayed=self._seq))
        for event in past:
            listener(event)

    # -- helpers for the synchronous side ------------------------------------
    def _submit(self, coro, timeout: float):
        if self._loop is None or self._thread is None:
            coro.close()
            raise RuntimeError("the service is not running")
        future = asyncio.run_coroutine_threadsafe(coro, self._loop)
        try:
            return future.result(timeout)
        except TimeoutError:
            future.cancel()
            raise

    def _open_connection(self, device_id: str) -> tuple[_Connection, websockets.server.WebSocketServerProtocol]:
        """The newest open connection and its protocol object, taken together
        under the lock: the record lets go of the object when it closes."""
        with self._cond:
            conn = self._open_conn(device_id)
            if conn is not None and conn.ws is not None:
                return conn, conn.ws
        raise DeviceNotConnected(f"device {device_id!r} is not connected")

    def _wait(self, check: Callable[[], Any], timeout: float, what: str) -> Any:
        """Wait until check() (called under the lock) returns something truthy."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = check()
                if found:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
                self._cond.wait(remaining)

    # -- devices and connections ---------------------------------------------
    def devices(self) -> list[dict]:
        """Devices with an open connection, each with its newest connection's details."""
        with self._cond:
            out = []
            for device, history in self._connections.items():
                open_conns = [c for c in history if c.closed is None]
                if open_conns:
                    info = open_conns[-1].info()
                    info["connections"] = len(history)
                    out.append(info)
            return out

    def connections(self, device_id: str) -> list[dict]:
        """Every connection the device has made, oldest first, open or closed."""
        with self._cond:
            return [c.info() for c in self._connections.get(device_id, [])]

    def connection_count(self, device_id: str) -> int:
        """How many connections the device has opened since the service started."""
        with self._cond:
            return len(self._connections.get(device_id, []))

    def _open_conn(self, device_id: str) -> _Connection | None:
        # Called under the lock. The open connection is the newest unless a
        # reconnection overtook the close of the one before.
        if not self._open.get(device_id):
            return None
        for conn in reversed(self._connections[device_id]):
            if conn.closed is None:
                return conn
        return None

    def device_table(self) -> list[dict]:
        """Every device ever seen, connected or not, in order of first connection:
        `device`, `connected`, `since` (when the newest connection opened, or the
        last one closed), `connections` (how many it has opened)."""
        with self._cond:
            rows = []
            for device, history in self._connections.items():
                newest = self._open_conn(device)
                last = history[-1]
                rows.append({
                    "device": device,
                    "connected": newest is not None,
                    "since": newest.opened if newest is not None else (last.closed or last.opened),
                    "connections": len(history),
                })
            return rows

    def connected_count(self) -> int:
        """How many devices have an open connection now."""
        with self._cond:
            return sum(1 for n in self._open.values() if n > 0)

    def is_connected(self, device_id: str) -> bool:
        with self._cond:
            return self._open.get(device_id, 0) > 0

    def wait_for_device(self, device_id: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """Wait until the device has an open connection; returns its details."""

        def check():
            conn = self._open_conn(device_id)
            return conn.info() if conn is not None else None

        return self._wait(check, timeout, f"device {device_id} to connect")

    def wait_for_connections(self, device_id: str, count: int, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """Wait until the device has opened `count` connections in all and the
        newest is open (a reconnection); returns the newest connection's details."""

        def check():
            history = self._connections.get(device_id, [])
            if len(history) >= count and history[-1].closed is None:
                return history[-1].info()
            return None

        return self._wait(check, timeout, f"connection number {count} of {device_id}")

    def wait_for_disconnect(self, device_id: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """Wait until the device has no open connection; returns the last one's details."""

        def check():
            history = self._connections.get(device_id, [])
            if history and not self._open.get(device_id):
                return history[-1].info()
            return None

        return self._wait(check, timeout, f"device {device_id} to disconnect")

    def wait_for_close(self, device_id: str, connection: int, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """Wait until the device's connection number `connection` (1-based) has
        closed; returns its details. A device that reconnects at once may be
        seen on its new connection before the old one's close is through."""

        def check():
            history = self._connections.get(device_id, [])
            if len(history) >= connection and history[connection - 1].closed is not None:
                return history[connection - 1].info()
            return None

        return self._wait(check, timeout, f"connection number {connection} of {device_id} to close")

    def disconnect(self, device_id: str, code: int = 1000, reason: str = "", timeout: float = DEFAULT_TIMEOUT) -> None:
        """Close the device's connection from this side with a close frame and
        wait for the closing handshake (or the library's close timeout)."""
        _, ws = self._open_connection(device_id)
        self._submit(ws.close(code, reason), timeout + self.close_timeout)

    def abort(self, device_id: str) -> None:
        """Drop the device's TCP connection at once, without a close frame."""
        _, ws = self._open_connection(device_id)

        async def drop():
            ws.transport.abort()

        self._submit(drop(), DEFAULT_TIMEOUT)

    def ping(self, device_id: str, payload: bytes | str = b"", timeout: float = DEFAULT_TIMEOUT) -> bool:
        """Send a ping; True when a pong with the same payload came back in time."""
        _, ws = self._open_connection(device_id)

        async def ping_and_wait():
            waiter = await ws.ping(payload)
            try:
                await asyncio.wait_for(waiter, timeout)
                return True
            except (asyncio.TimeoutError, ConnectionClosed):
                return False

        return self._submit(ping_and_wait(), timeout + 1)

    # -- sending -------------------------------------------------------------
    def send_raw(self, device_id: str, data: str | bytes, timeout: float = DEFAULT_TIMEOUT) -> Event:
        """Send one frame exactly as given: str as a text frame, bytes as binary."""
        conn, ws = self._open_connection(device_id)
        event = self._record(conn, SENT, data)
        try:
            self._submit(ws.send(data), timeout)
        except ConnectionClosed:
            raise DeviceNotConnected(f"device {device_id!r} closed its connection") from None
        return event

    def send_json(self, device_id: str, message: Any, timeout: float = DEFAULT_TIMEOUT) -> Event:
        return self.send_raw(device_id, dumps(message, separators=(",", ":")), timeout)

    def new_id(self) -> str:
        return f"{self._id_prefix}-{next(self._ids)}"

    def build_request(
        self,
        device_id: str,
        method: str,
        params: Any = None,
        *,
        request_id: Any = None,
        add_device_id: bool = True,
        jsonrpc: Any = "2.0",
    ) -> dict:
        """The request `call` would send.

        params: a dict merged over {"deviceId": device_id} (the caller's
        members win); with add_device_id=False it is sent as given, and None
        then leaves "params" out. request_id: defaults to a fresh string id;
        any JSON value (a number, say) may be given to test the agent's checks.
        """
        request = {"jsonrpc": jsonrpc, "id": request_id if request_id is not None else self.new_id(), "method": method}
        if add_device_id:
            merged = {"deviceId": device_id}
            if params is not None:
                if not isinstance(params, dict):
                    raise TypeError("params must be a JSON object when deviceId is added")
                merged.update(params)
            request["params"] = merged
        elif params is not None:
            request["params"] = params
        return request

    def request(self, device_id: str, method: str, params: Any = None, **options) -> tuple[Any, int]:
        """Send a request without waiting; returns (its id, the log mark before it).

        Pass both to wait_answer. options as for build_request.
        """
        request = self.build_request(device_id, method, params, **options)
        mark = self.mark()
        self.send_json(device_id, request)
        return request["id"], mark

    def wait_answer(self, request_id: Any, timeout: float = DEFAULT_TIMEOUT, after: int = 0) -> dict:
        """The first reply or error object carrying request_id, parsed.

        Raises CallTimeout when none came in time, and its subclass
        ConnectionClosedBeforeAnswer when the connection the request went
        out on (found in the log after `after`) closed and no answer followed
        within ANSWER_AFTER_CLOSE seconds: the agent keeps an answer it could
        not send for its next connection, but one for a request it dropped
        never comes."""

        def scan() -> tuple[Any, ConnectionClosedBeforeAnswer | None, float]:
            sent_on, closed, closed_at = None, None, 0.0
            for event in self._events:
                if event.seq <= after:
                    continue
                if event.kind == RECEIVED and event.is_answer and event.id == request_id:
                    return event.data, None, 0.0
                if sent_on is None and event.kind == SENT and event.id == request_id and event.method is not None:
                    sent_on = event
                elif (
                    closed is None
                    and sent_on is not None
                    and event.kind == DISCONNECTED
                    and (event.device, event.connection) == (sent_on.device, sent_on.connection)
                ):
                    closed = ConnectionClosedBeforeAnswer(
                        request_id,
                        event.device,
                        event.connection,
                        event.detail.get("close_code"),
                        event.detail.get("close_reason", ""),
                        len(sent_on.text.encode("utf-8")),
                    )
                    closed_at = event.time
            return None, closed, closed_at

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                answer, closed, closed_at = scan()
                if answer is not None:
                    return answer
                remaining = deadline - time.monotonic()
                if closed is not None:
                    grace = closed_at + ANSWER_AFTER_CLOSE - time.time()
                    if grace <= 0 or remaining <= 0:
                        raise closed
                    remaining = min(remaining, grace)
                elif remaining <= 0:
                    raise CallTimeout(f"timed out after {timeout} s waiting for an answer to request {request_id!r}")
                self._cond.wait(remaining)

    def call(self, device_id: str, method: str, params: Any = None, timeout: float = DEFAULT_TIMEOUT, **options) -> dict:
        """Send a JSON-RPC request and return the parsed answer (the whole
        reply or error object). Raises DeviceNotConnected or CallTimeout.
        A later message with the same id stays in the log; see answers()."""
        request_id, mark = self.request(device_id, method, params, **options)
        return self.wait_answer(request_id, timeout, after=mark)

    def answers(self, request_id: Any) -> list[dict]:
        """Every reply and error object received with request_id, in order:
        how a test sees an error object that arrives after the reply."""
        with self._cond:
            return [e.data for e in self._events if e.kind == RECEIVED and e.is_answer and e.id == request_id]

    def wait_for_answers(self, request_id: Any, count: int, timeout: float = DEFAULT_TIMEOUT) -> list[dict]:
        """Wait until `count` answers carry request_id (say a reply and then a
        late error object); returns them all. Raises TimeoutError."""

        def check():
            found = self.answers(request_id)
            return found if len(found) >= count else None

        return self._wait(check, timeout, f"{count} answers to request {request_id!r}")

    # -- what was received ---------------------------------------------------
    def mark(self) -> int:
        """Sequence number of the newest event; pass as `after` to see only newer ones."""
        with self._cond:
            return self._seq

    def events(self, device_id: str | None = None, after: int = 0, kinds: Iterable[str] | None = None) -> list[Event]:
        kinds = set(kinds) if kinds is not None else None
        with self._cond:
            return [
                e
                for e in self._events
                if e.seq > after
                and (device_id is None or e.device == device_id)
                and (kinds is None or e.kind in kinds)
            ]

    def wait_events(self, after: int, timeout: float, device_id: str | None = None) -> list[Event]:
        """Events newer than `after`, waiting up to timeout for the first; [] if none."""
        try:
            return self._wait(lambda: self.events(device_id, after), timeout, "events")
        except TimeoutError:
            return []

    def messages(self, device_id: str | None = None, after: int = 0) -> list[Event]:
        """Every frame received (from one device or all), late error objects included."""
        return self.events(device_id, after, kinds=(RECEIVED,))

    def sent(self, device_id: str | None = None, after: int = 0) -> list[Event]:
        """Every frame this service sent."""
        return self.events(device_id, after, kinds=(SENT,))

    def wait_for_message(
        self,
        pred: Callable[[Event], Any],
        timeout: float = DEFAULT_TIMEOUT,
        device_id: str | None = None,
        after: int = 0,
    ) -> Event:
        """The first received frame (newer than `after`) for which pred(event) is true."""

        def check():
            for event in self._events:
                if (
                    event.seq > after
                    and event.kind == RECEIVED
                    and (device_id is None or event.device == device_id)
                    and pred(event)
                ):
                    return event
            return None

        return self._wait(check, timeout, "a matching message")

    def notifications(self, device_id: str, method: str | None = None, after: int = 0) -> list[Event]:
        """Notifications (a method and no id) received from the device."""
        return [
            e for e in self.messages(device_id, after) if e.is_notification and (method is None or e.method == method)
        ]

    def wait_for_notification(
        self, device_id: str, method: str, timeout: float = DEFAULT_TIMEOUT, after: int = 0
    ) -> Event:
        return self.wait_for_message(lambda e: e.is_notification and e.method == method, timeout, device_id, after)

    # -- the agent's two notifications, element by element ----------------------
    def _elements(self, device_id: str, method: str, member: str, after: int) -> list[dict]:
        out = []
        for event in self.notifications(device_id, method, after):
            params = event.params if isinstance(event.params, dict) else {}
            items = params.get(member)
            if isinstance(items, list):
                out.extend(item for item in items if isinstance(item, dict))
        return out

    def status_updates(self, device_id: str, after: int = 0) -> list[dict]:
        """Every status object of the device's dsLogStatusUpdates notifications, oldest first."""
        return self._elements(device_id, STATUS_UPDATES, "updates", after)

    def device_events(self, device_id: str, after: int = 0) -> list[dict]:
        """Every event object of the device's dsEventNotifications notifications, oldest first."""
        return self._elements(device_id, EVENT_NOTIFICATIONS, "events", after)

    def wait_for_status_updates(
        self, device_id: str, count: int = 1, timeout: float = DEFAULT_TIMEOUT, after: int = 0
    ) -> list[dict]:
        """The first `count` (or more) status objects received after `after`; TimeoutError when fewer came."""

        def check():
            found = self.status_updates(device_id, after)
            return found if len(found) >= count else None

        return self._wait(check, timeout, f"{count} status update(s) from {device_id}")

    def wait_for_device_events(
        self,
        device_id: str,
        count: int = 1,
        timeout: float = DEFAULT_TIMEOUT,
        after: int = 0,
        pred: Callable[[dict], Any] | None = None,
    ) -> list[dict]:
        """At least `count` event objects received after `after` (those for which `pred` is true, when
        given); TimeoutError when fewer came."""

        def check():
            found = [e for e in self.device_events(device_id, after) if pred is None or pred(e)]
            return found if len(found) >= count else None

        return self._wait(check, timeout, f"{count} event(s) from {device_id}")

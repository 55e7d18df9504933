"""A wss:// listener that runs at most a few TLS handshakes at once.

A server-side TLS handshake costs the service milliseconds of CPU in its one
thread. asyncio's own server accepts every connection that is waiting and
runs all their handshakes interleaved, so when a whole fleet reconnects
within seconds each handshake gets a sliver of the thread: none finishes
before the handshake time-out, every one fails, and the fleet's retries meet
the same wall. `HandshakeGate` accepts a connection only while fewer than
`limit` handshakes are in progress. The rest wait in the kernel's accept
queue (the listen backlog), in the order they came, at no cost, and their
wait does not count against the handshakes in progress. A client that gave
up while it waited there is closed without a handshake.
"""

from __future__ import annotations

import asyncio
import socket
import ssl
from typing import Callable

# Handshakes in progress at once. Those in progress share the thread and
# finish together, so this many must take well under the clients' patience
# (the agent waits 40 s) even on a starved thread: 128 at 3 ms each is 4 s
# at a tenth of a core. Fewer leave the thread idle while each waits for its
# client's reply: on shared cores 32 took 25 s for a wave 128 served in 21.
DEFAULT_MAX_HANDSHAKES = 128
# How long accepting pauses when the process is out of descriptors (asyncio's
# own server pauses as long).
ACCEPT_RETRY_SECONDS = 1.0
# tcpi_state, the first byte of struct tcp_info: the peer closed its side, or
# reset the connection, before it was accepted.
_PEER_GONE_STATES = (7, 8)  # TCP_CLOSE, TCP_CLOSE_WAIT


def peer_left(sock: socket.socket) -> bool:
    """Whether the client behind an accepted socket has closed it already."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in _PEER_GONE_STATES
    except OSError:
        return False


class HandshakeGate:
    """Accepts on `sockets` and hands each connection, once its TLS handshake
    is through, to a protocol made by `factory`; `on_left()` is called for a
    client that left before its handshake began.

    It is what websockets' WebSocketServer.wrap() takes in place of an
    asyncio.Server: sockets, get_loop(), is_serving(), close(), wait_closed().
    Make it with `listen()` on the running loop."""

    def __init__(self, sockets: list[socket.socket], factory: Callable[[], asyncio.Protocol],
                 ssl_context: ssl.SSLContext, limit: int, on_left: Callable[[], None]):
        self.sockets = sockets
        self._factory, self._ssl, self._on_left = factory, ssl_context, on_left
        self._slots = asyncio.Semaphore(limit)
        self._loop = asyncio.get_running_loop()
        self._handshakes: set[asyncio.Task] = set()
        self._accepting = [self._loop.create_task(self._accept(sock)) for sock in sockets]
        self._serving = True

    @classmethod
    async def listen(cls, host: str, port: int, backlog: int, factory: Callable[[], asyncio.Protocol],
                     ssl_context: ssl.SSLContext, limit: int, on_left: Callable[[], None]) -> "HandshakeGate":
        """Listen on every address `host` resolves to, as asyncio's create_server does."""
        loop = asyncio.get_running_loop()
        infos = await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
        sockets: list[socket.socket] = []
        try:
            for family, address in dict.fromkeys((info[0], info[4]) for info in infos):
                sock = socket.create_server(address[:2], family=family, backlog=backlog)
                sock.setblocking(False)
                sockets.append(sock)
        except BaseException:
            for sock in sockets:
                sock.close()
            raise
        return cls(sockets, factory, ssl_context, limit, on_left)

    async def _accept(self, sock: socket.socket) -> None:
        while True:
            await self._slots.acquire()
            try:
                conn, _ = await self._loop.sock_accept(sock)
            except ConnectionAbortedError:
                self._slots.release()
                continue
            except OSError:  # out of descriptors or buffers: let some close first
                self._slots.release()
                await asyncio.sleep(ACCEPT_RETRY_SECONDS)
                continue
            except BaseException:
                self._slots.release()
                raise
            task = self._loop.create_task(self._handshake(conn))
            self._handshakes.add(task)
            task.add_done_callback(self._handshakes.discard)

    async def _handshake(self, conn: socket.socket) -> None:
        try:
            if peer_left(conn):
                conn.close()
                self._on_left()
                return
            await self._loop.connect_accepted_socket(self._factory, conn, ssl=self._ssl)
        except Exception:
            # asyncio has closed the connection; the context's SSL objects
            # log why the handshake failed.
            pass
        finally:
            self._slots.release()

    # -- what WebSocketServer uses of an asyncio.Server ----------------------------
    def get_loop(self) -> asyncio.AbstractEventLoop:
        return self._loop

    def is_serving(self) -> bool:
        return self._serving

    def close(self) -> None:
        if not self._serving:
            return
        self._serving = False
        for task in self._accepting + list(self._handshakes):
            task.cancel()
        # After the cancelled accepts have taken their readers off the
        # sockets (callbacks the cancellation has just scheduled): a number
        # closed first could be handed out again and lose its reader.
        self._loop.call_soon(self._close_sockets)

    def _close_sockets(self) -> None:
        for sock in self.sockets:
            sock.close()

    async def wait_closed(self) -> None:
        await asyncio.gather(*self._accepting, *self._handshakes, return_exceptions=True)

"""Helpers for system tests that talk to the agent over the wire: requests
as text, answers picked out of the raw server's stream, the agent's CPU time,
and a command loop that a test can hold up and release at will."""

from __future__ import annotations

import errno
import json
import os
import time
from pathlib import Path

from conftest import DEFAULT_MAC
from rawserver import OP_TEXT, RawConnection, RawServer

PROTOCOL_TIMEOUT = 10.0  # the agent's retry interval; every wait below is a multiple of it
RETRY_WINDOW = 25.0  # one failed attempt, the 10-second pause and the next attempt, with room to spare


def rpc_text(method: str, request_id: str, params: dict | None = None, *, mac: str = DEFAULT_MAC) -> str:
    """A JSON-RPC request as the service would send it (params merged over deviceId)."""
    merged = {"deviceId": mac, **(params or {})}
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": merged},
                      separators=(",", ":"))


def padded_request(size: int, request_id: str) -> str:
    """A valid dxGetAbout request of exactly `size` bytes (padding in an extra member)."""
    bare = rpc_text("dxGetAbout", request_id, {"pad": ""})
    text = rpc_text("dxGetAbout", request_id, {"pad": "x" * (size - len(bare))})
    assert len(text.encode()) == size
    return text


def recv_answer(conn: RawConnection, request_id, timeout: float = PROTOCOL_TIMEOUT) -> dict:
    """The next reply or error object carrying request_id; notifications and
    other answers on the way are skipped. Fails on a non-text frame."""
    deadline = time.monotonic() + timeout
    while True:
        frame = conn.recv_message(max(deadline - time.monotonic(), 0.001))
        assert frame.opcode == OP_TEXT and frame.masked, frame
        message = json.loads(frame.payload)
        if message.get("id") == request_id and ("result" in message or "error" in message):
            return message


def call_raw(conn: RawConnection, method: str, request_id: str, params: dict | None = None) -> dict:
    conn.send_text(rpc_text(method, request_id, params))
    return recv_answer(conn, request_id)


def start_on_raw(agent_factory, server: RawServer, url: str | None = None, **options):
    """Start the agent against the raw server and answer its handshake;
    returns (agent, connection). A first request proves the connection works."""
    agent = agent_factory(url or server.url, **options)
    conn = server.accept(PROTOCOL_TIMEOUT)
    conn.complete_handshake()
    assert "result" in call_raw(conn, "dxGetAbout", "hello")
    # The answer can overtake the agent's printout of it; a mark taken from
    # here on must lie past it.
    agent.wait_for_output('"id":"hello","result"')
    return agent, conn


def expect_no_connection(server: RawServer, seconds: float) -> None:
    """Nothing connects to the server within `seconds`."""
    try:
        conn = server.accept(seconds)
    except TimeoutError:
        return
    raise AssertionError(f"unexpected connection from {conn.address}")


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time of a process, all threads, from /proc."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    # After the command name: state is field 3, utime 14 and stime 15 (1-based).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HeldCommandLoop:
    """Lets a test hold the agent's command loop inside one request.

    With DHCP on, dxGetNetworkSettings reads the resolver file. Made a FIFO,
    that file holds the handler in open() until the test opens the other end,
    so "the command loop is busy" is a state the test controls instead of a
    race it hopes to win. Call prepare() before the agent starts and arm()
    once it is connected: the simulated switch writes the resolver file at
    start-up, and would itself wait on a FIFO found there.
    """

    def __init__(self, root: Path):
        self.root = root
        self.fifo = root / "etc" / "resolv.conf"
        self._fd: int | None = None

    def prepare(self) -> None:
        (self.root / "sim").mkdir(parents=True, exist_ok=True)
        (self.root / "sim" / "state.json").write_text(json.dumps({"network": {"dhcp": True}}))

    def arm(self) -> None:
        self.fifo.unlink(missing_ok=True)
        os.mkfifo(self.fifo)

    def wait_held(self, timeout: float = PROTOCOL_TIMEOUT) -> None:
        """Return once the handler has opened the FIFO; it then waits in its
        first read until release(). Opening without blocking fails with ENXIO
        until the handler is there, so this never races the command loop."""
        if self._fd is not None:
            return
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                return
            except OSError as exc:
                if exc.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def release(self, nameserver: str = "192.0.2.53") -> None:
        """Let the held handler read one nameserver line and finish."""
        self.wait_held()
        try:
            os.write(self._fd, f"nameserver {nameserver}\n".encode())
        finally:
            os.close(self._fd)
            self._fd = None

"""The console port of the development cloud service: a web console at `/`
and OpenMetrics at `/metrics`, on 127.0.0.1 only.

The console is one page (console.html) that reads and acts through a small
JSON interface under /api. It follows the control interface's rules, since
any page a browser shows can reach a loopback port: the Host header must name
the loopback address (no DNS rebinding), and the one request that acts on a
device is a POST with a JSON body, which another origin cannot send without
a preflight that is never answered.

Blocking calls into the service (a request to a device) run on the default
executor, so a slow device holds up neither the page nor the scrape.
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections import deque
from pathlib import Path

from aiohttp import web

from . import openrpc
from .control import CONTROL_HOST, LOOPBACK_NAMES
from .core import RECEIVED, CallTimeout, DevCloud, DeviceNotConnected, notification_elements
from .fleetview import FleetView
from .metrics import CONTENT_TYPE, Metrics
from .textsafe import JsonTooDeep, loads

PAGE = Path(__file__).with_name("console.html")
PAGE_SIZE_LIMIT = 500  # devices in one page of the list
HISTORY = 50  # calls the console remembers
LIVE_LIMIT = 200  # status updates and events a device view returns at most
CALL_TIMEOUT_LIMIT = 60.0
IDENTIFY_WAIT = 15.0  # seconds the overview's "read firmware and model" waits for the answers


def _error(status: int, text: str) -> web.Response:
    return web.json_response({"error": text}, status=status)


@web.middleware
async def _loopback_only(request: web.Request, handler):
    host = request.headers.get("Host", "")
    name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
    if name not in LOOPBACK_NAMES:
        return _error(403, "Host must be a loopback address")
    return await handler(request)


async def _json_body(request: web.Request):
    """The request's JSON object, or the answer that refuses it."""
    if request.content_type != "application/json":
        return _error(415, "send a JSON body (Content-Type: application/json)")
    try:
        body = loads(await request.text())
    except (JsonTooDeep, ValueError):
        return _error(400, "body is not valid JSON")
    if not isinstance(body, dict):
        return _error(400, "body must be a JSON object")
    return body


def _int(query, name: str, default: int, low: int, high: int) -> int:
    try:
        return max(low, min(high, int(query.get(name, default))))
    except ValueError:
        raise web.HTTPBadRequest(text=f"{name} must be a whole number") from None


class Console:
    """The console and metrics server for one DevCloud, on a thread of its own."""

    def __init__(self, cloud: DevCloud, port: int = 0, metrics: Metrics | None = None):
        self.cloud = cloud
        self.metrics = metrics or Metrics(cloud)
        self.view = FleetView(cloud)
        self._requested_port = port
        self.port: int | None = None
        self._history: deque = deque(maxlen=HISTORY)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._runner: web.AppRunner | None = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return f"http://{CONTROL_HOST}:{self.port}/"

    # -- life cycle ----------------------------------------------------------
    def start(self) -> "Console":
        """Bind and serve; an OSError (port taken) reaches the caller."""
        ready = threading.Event()
        failure: list[BaseException] = []
        self._thread = threading.Thread(target=self._run, args=(ready, failure), name="devcloud-console", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is None or self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._thread = None

    def _run(self, ready: threading.Event, failure: list) -> None:
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._bind())
        except BaseException as exc:
            failure.append(exc)
            ready.set()
            self._loop.close()
            return
        ready.set()
        try:
            self._loop.run_forever()
        finally:
            self._ticker.cancel()
            self._loop.run_until_complete(self._runner.cleanup())
            self._loop.close()

    async def _bind(self) -> None:
        app = web.Application(middlewares=[_loopback_only], client_max_size=1024 * 1024)
        app.router.add_get("/", self.page)
        app.router.add_get("/metrics", self.scrape)
        app.router.add_get("/openrpc.json", self.openrpc)
        app.router.add_get("/api/devices", self.devices)
        app.router.add_get("/api/device", self.device)
        app.router.add_get("/api/history", self.history)
        app.router.add_post("/api/call", self.call)
        app.router.add_post("/api/agents", self.agents)
        app.router.add_post("/api/agent-port", self.agent_port)
        app.router.add_get("/api/overview", self.overview)
        app.router.add_get("/api/switch", self.switch)
        app.router.add_post("/api/identify", self.identify)
        app.router.add_post("/api/identify-all", self.identify_all)
        app.router.add_post("/api/port-read", self.port_read)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, CONTROL_HOST, self._requested_port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self._ticker = asyncio.ensure_future(self._tick())

    async def _tick(self) -> None:
        """The overview's switches-by-state series: one sample a second, whether a page is open or not."""
        while True:
            self.view.sample_states()
            await asyncio.sleep(1.0)

    # -- pages ---------------------------------------------------------------
    async def page(self, request: web.Request) -> web.Response:
        return web.Response(text=PAGE.read_text(), content_type="text/html")

    async def scrape(self, request: web.Request) -> web.Response:
        body = self.metrics.exposition()
        return web.Response(body=body, headers={"Content-Type": CONTENT_TYPE})

    async def openrpc(self, request: web.Request) -> web.Response:
        """The agent's API as an OpenRPC document (tools/devcloud/openrpc.py)."""
        return web.Response(text=openrpc.DOCUMENT.read_text(), content_type="application/json")

    async def devices(self, request: web.Request) -> web.Response:
        """?filter=TEXT&state=connected|disconnected&offset=N&limit=N: one page of the device list."""
        query = request.query
        text = query.get("filter", "").strip().lower()
        state = query.get("state", "")
        offset = _int(query, "offset", 0, 0, 1 << 31)
        limit = _int(query, "limit", 50, 1, PAGE_SIZE_LIMIT)
        rows = [
            row for row in self.cloud.device_table()
            if text in row["device"].lower()
            and (state != "connected" or row["connected"])
            and (state != "disconnected" or not row["connected"])
        ]
        rows.sort(key=lambda row: row["device"])
        return web.json_response({
            "total": len(rows),
            "connected": self.cloud.connected_count(),
            "offset": offset,
            "devices": rows[offset:offset + limit],
            "agent_port_open": self.cloud.agent_port_open,
            "now": time.time(),
        })

    async def device(self, request: web.Request) -> web.Response:
        """?id=DEVICE&after=SEQ: the newest status update and the event log since `after`."""
        device = request.query.get("id", "")
        after = _int(request.query, "after", 0, 0, 1 << 62)
        rows = [row for row in self.cloud.device_table() if row["device"] == device]
        if not rows:
            return _error(404, f"no device {device!r} has connected")
        updates, events, latest = [], [], None
        for event in self.cloud.events(device, after, kinds=(RECEIVED,)):
            if not event.is_notification:
                continue
            for kind, element in notification_elements(event.data):
                entry = {"seq": event.seq, "time": event.time, "kind": kind, kind: element}
                (updates if kind == "status" else events).append(entry)
        if updates:
            latest = updates[-1]
        return web.json_response({
            "device": rows[0],
            "status": latest,
            "updates": updates[-LIVE_LIMIT:],
            "events": events[-LIVE_LIMIT:],
            "next": self.cloud.mark(),
        })

    async def overview(self, request: web.Request) -> web.Response:
        return web.json_response(self.view.overview())

    async def switch(self, request: web.Request) -> web.Response:
        """?id=DEVICE&after=SEQ: a switch page's header, ports, samples and the events after SEQ."""
        device = request.query.get("id", "")
        after = _int(request.query, "after", 0, 0, 1 << 62)
        data = self.view.switch(device, after)
        if data is None:
            return _error(404, f"no device {device!r} has connected")
        data["next"] = max([after] + [e["seq"] for e in data["events"]])
        return web.json_response(data)

    async def identify(self, request: web.Request) -> web.Response:
        """POST {"device"}: ask the switch who it is (dxGetAbout, swxGetSystemSettings) for its page's header."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        device = body.get("device")
        if not isinstance(device, str) or not device:
            return _error(400, "device must be a non-empty string")
        loop = asyncio.get_running_loop()
        try:
            for method in ("dxGetAbout", "swxGetSystemSettings"):
                await loop.run_in_executor(None, lambda m=method: self.cloud.call(device, m, timeout=10))
        except DeviceNotConnected as exc:
            return _error(404, str(exc.args[0]))
        except CallTimeout as exc:
            return _error(504, str(exc))
        return web.json_response({"identity": self.view.switch(device)["identity"]})

    async def port_read(self, request: web.Request) -> web.Response:
        """POST {"device", "port"}: read one port's counters (swxGetDetailedPortStatistics) for the
        switch page's charts, which a status period of a minute would leave sparse."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        device, port = body.get("device"), body.get("port")
        if not isinstance(device, str) or not device or not isinstance(port, int) or isinstance(port, bool):
            return _error(400, "device must be a non-empty string and port a whole number")
        loop = asyncio.get_running_loop()
        try:
            answer = await loop.run_in_executor(
                None, lambda: self.cloud.call(device, "swxGetDetailedPortStatistics", {"port": port}, timeout=10))
        except DeviceNotConnected as exc:
            return _error(404, str(exc.args[0]))
        except CallTimeout as exc:
            return _error(504, str(exc))
        return web.json_response({"answer": answer})

    async def identify_all(self, request: web.Request) -> web.Response:
        """POST {}: dxGetAbout to every connected switch whose model is not known yet, for the
        overview's firmware and model breakdown; answers once they are in (at most 15 s)."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        unknown = self.view.unidentified()

        def send_all() -> int:
            # Sent without waiting on each answer (a blocked caller per request rescans the log at every
            # event); the view takes the identities from the answers as they come.
            sent = 0
            for device in unknown:
                try:
                    self.cloud.request(device, "dxGetAbout")
                    sent += 1
                except (DeviceNotConnected, OSError, RuntimeError):
                    pass  # it left meanwhile; the next click asks again
            return sent

        loop = asyncio.get_running_loop()
        sent = await loop.run_in_executor(None, send_all)
        deadline = loop.time() + IDENTIFY_WAIT
        while self.view.unidentified() and loop.time() < deadline:
            await asyncio.sleep(0.2)
        return web.json_response({"asked": sent, "unidentified": len(self.view.unidentified())})

    async def history(self, request: web.Request) -> web.Response:
        return web.json_response({"calls": list(self._history)})

    async def agents(self, request: web.Request) -> web.Response:
        """POST {"reconnects": {cause: n}, "failures": {kind: n}}: what a fleet read from its agents' state files."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        reconnects, failures = body.get("reconnects", {}), body.get("failures", {})
        if not isinstance(reconnects, dict) or not isinstance(failures, dict):
            return _error(400, "reconnects and failures must be JSON objects")
        self.metrics.set_agent_report(reconnects, failures)
        switches = body.get("switches")
        if isinstance(switches, int) and not isinstance(switches, bool) and switches >= 0:
            self.view.fleet_size = switches
        return web.json_response({"reported": True})

    async def agent_port(self, request: web.Request) -> web.Response:
        """POST {"open": false} closes the agents' port (every connection with
        1001), {"open": true, "backlog"?: N} opens it again: a blackout that
        this console, the metrics and every switch's history live through."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        wanted, backlog = body.get("open"), body.get("backlog")
        if not isinstance(wanted, bool):
            return _error(400, "open must be true or false")
        if backlog is not None and (not isinstance(backlog, int) or isinstance(backlog, bool) or backlog < 1):
            return _error(400, "backlog must be a whole number of at least 1")
        loop = asyncio.get_running_loop()
        action = (lambda: self.cloud.open_agent_port(backlog)) if wanted else self.cloud.close_agent_port
        try:
            await loop.run_in_executor(None, action)
        except OSError as exc:
            return _error(409, f"cannot listen on the agent port {self.cloud.port} again: {exc.strerror or exc}")
        return web.json_response({"open": self.cloud.agent_port_open, "port": self.cloud.port})

    async def call(self, request: web.Request) -> web.Response:
        """POST {"device", "method", "params"?, "timeout"?}: the request and its answer, kept in the history."""
        body = await _json_body(request)
        if isinstance(body, web.Response):
            return body
        device, method, params = body.get("device"), body.get("method"), body.get("params")
        if not isinstance(device, str) or not device or not isinstance(method, str) or not method.strip():
            return _error(400, "device and method must be non-empty strings")
        if params is not None and not isinstance(params, dict):
            return _error(400, "params must be a JSON object")
        timeout = body.get("timeout", 10)
        if not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or not 0 < timeout <= CALL_TIMEOUT_LIMIT:
            return _error(400, f"timeout must be a number of seconds above 0 and at most {CALL_TIMEOUT_LIMIT:g}")
        entry = {"time": time.time(), "device": device, "method": method.strip(), "params": params or {}}
        loop = asyncio.get_running_loop()
        try:
            entry["answer"] = await loop.run_in_executor(
                None, lambda: self.cloud.call(device, entry["method"], params, timeout=timeout))
            status = 200
        except DeviceNotConnected as exc:
            entry["failure"], status = str(exc.args[0]), 404
        except CallTimeout as exc:
            entry["failure"], status = str(exc), 504
        self._history.appendleft(entry)
        return web.json_response(entry, status=status)


"""The control interface of a running service: HTTP with JSON bodies on 127.0.0.1.

It exists so that the command-line client (and curl, and scripts in other
languages) can reach a `serve` process. It only ever listens on the loopback
address. Because any local program - a web browser included - can reach a
loopback port, requests that would act on a device must be POSTs with a JSON
content type (a browser cannot send those across sites without a preflight we
never answer), and the Host header must name the loopback address (which
stops DNS-rebinding pages).
"""

from __future__ import annotations

import json
import math
import select
import socket
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .core import CallTimeout, ConnectionClosedBeforeAnswer, DevCloud, DeviceNotConnected
from .textsafe import JsonTooDeep, dumps, loads

CONTROL_HOST = "127.0.0.1"
LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]"}
MAX_WAIT = 30.0  # longest long-poll a client may ask for, in seconds
MAX_BODY = 64 * 1024 * 1024
# A client gone before its answer: nothing to answer, and not a fault of the service.
CLIENT_GONE = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)


class ControlError(Exception):
    def __init__(self, status: HTTPStatus, message: str):
        super().__init__(message)
        self.status = status


def _number(query: dict, name: str, default: float, low: float = 0.0, high: float | None = None) -> float:
    try:
        value = float(query.get(name, [default])[0])
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ControlError(HTTPStatus.BAD_REQUEST, f"{name} must be a finite number")
    value = max(value, low)
    return min(value, high) if high is not None else value


class _Handler(BaseHTTPRequestHandler):
    server: "ControlServer"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the service prints its own log
        pass

    # -- plumbing ------------------------------------------------------------
    def _client_gone(self) -> bool:
        """True when the client closed its end: a long poll or a call can
        outlast the client that asked (a watch stopped with Ctrl-C)."""
        # poll, not select: a service with a fleet connected holds thousands of
        # sockets, and select refuses a descriptor above 1023 (ValueError),
        # which closed the control request unanswered.
        try:
            poller = select.poll()
            poller.register(self.connection, select.POLLIN)
            readable = poller.poll(0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _reply(self, status: HTTPStatus, body: dict) -> None:
        if self._client_gone():
            self.close_connection = True
            who = f"{self.client_address[0]}:{self.client_address[1]}"
            print(f"devcloud: control client {who} left before its answer to {self.command} "
                  f"{urllib.parse.urlsplit(self.path).path} was sent", file=sys.stderr, flush=True)
            return
        try:
            text = dumps(body)
        except JsonTooDeep:
            status = HTTPStatus.BAD_GATEWAY
            text = json.dumps({"error": "the answer is nested too deeply to pass on as JSON; "
                                        "its text is in the event log (watch --json)"})
        data = (text + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _check_host(self) -> None:
        host = self.headers.get("Host", "")
        name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        if name not in LOOPBACK_NAMES:
            raise ControlError(HTTPStatus.FORBIDDEN, "Host must be a loopback address")

    def _body(self) -> dict:
        if self.headers.get_content_type() != "application/json":
            raise ControlError(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "send a JSON body (Content-Type: application/json)")
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise ControlError(HTTPStatus.BAD_REQUEST, "bad Content-Length") from None
        if length < 0 or length > MAX_BODY:
            # The body stays unread: the connection cannot carry another request.
            self.close_connection = True
            raise ControlError(
                HTTPStatus.REQUEST_ENTITY_TOO_LARGE, f"body of {length} bytes; the limit is {MAX_BODY} bytes"
            )
        try:
            body = loads(self.rfile.read(length) or b"{}")
        except JsonTooDeep:
            raise ControlError(HTTPStatus.BAD_REQUEST, "body is nested too deeply to read") from None
        except ValueError:
            raise ControlError(HTTPStatus.BAD_REQUEST, "body is not valid JSON") from None
        if not isinstance(body, dict):
            raise ControlError(HTTPStatus.BAD_REQUEST, "body must be a JSON object")
        return body

    def _dispatch(self, routes: dict) -> None:
        url = urllib.parse.urlsplit(self.path)
        try:
            self._check_host()
            route = routes.get(url.path.rstrip("/") or "/")
            if route is None:
                raise ControlError(HTTPStatus.NOT_FOUND, f"no such endpoint: {url.path}")
            status, body = route(self, urllib.parse.parse_qs(url.query))
        except ControlError as exc:
            status, body = exc.status, {"error": str(exc)}
        except DeviceNotConnected as exc:
            status, body = HTTPStatus.NOT_FOUND, {"error": str(exc.args[0])}
        except CLIENT_GONE:
            raise
        except Exception as exc:  # one line in the log and an answer, not a traceback and a dropped client
            print(f"devcloud: {self.command} {url.path} failed: {type(exc).__name__}: {exc}", file=sys.stderr,
                  flush=True)
            status, body = HTTPStatus.INTERNAL_SERVER_ERROR, {"error": f"{type(exc).__name__}: {exc}"}
        self._reply(status, body)

    def do_GET(self):
        self._dispatch(GET_ROUTES)

    def do_POST(self):
        self._dispatch(POST_ROUTES)

    # -- endpoints -----------------------------------------------------------
    def get_devices(self, query):
        return HTTPStatus.OK, {"devices": self.server.cloud.devices()}

    def get_connections(self, query):
        device = _required(query, "device")
        return HTTPStatus.OK, {"connections": self.server.cloud.connections(device)}

    def get_events(self, query):
        cloud = self.server.cloud
        device = query.get("device", [None])[0]
        after = int(_number(query, "after", 0))
        if after < 0 or "after" not in query:
            after = cloud.mark()  # "from now on", the usual start of a watch
        wait = _number(query, "wait", 0.0, high=MAX_WAIT)
        events = cloud.wait_events(after, wait, device) if wait > 0 else cloud.events(device, after)
        next_after = events[-1].seq if events else after
        return HTTPStatus.OK, {"events": [e.to_json() for e in events], "next": next_after}

    def post_call(self, query):
        body = self._body()
        device, method = _text(body, "device"), _text(body, "method")
        params = body.get("params")
        if params is not None and not isinstance(params, dict):
            raise ControlError(HTTPStatus.BAD_REQUEST, "params must be a JSON object")
        timeout = _body_number(body, "timeout", 10.0, high=600.0)
        linger = _body_number(body, "linger", 0.0, high=MAX_WAIT)
        cloud = self.server.cloud
        request = cloud.build_request(device, method, params)
        mark = cloud.mark()
        try:
            cloud.send_json(device, request)
        except JsonTooDeep:
            raise ControlError(HTTPStatus.BAD_REQUEST, "params are nested too deeply to send") from None
        try:
            answer = cloud.wait_answer(request["id"], timeout, after=mark)
        except ConnectionClosedBeforeAnswer as exc:
            return HTTPStatus.BAD_GATEWAY, {
                "error": str(exc),
                "request": request,
                "close_code": exc.close_code,
                "close_reason": exc.close_reason,
            }
        except CallTimeout:
            return HTTPStatus.GATEWAY_TIMEOUT, {"error": f"no answer within {timeout:g} s", "request": request}
        late = _late_answers(cloud, request["id"], linger)
        return HTTPStatus.OK, {"request": request, "answer": answer, "late": late}

    def post_send(self, query):
        body = self._body()
        device, text = _text(body, "device"), _text(body, "text")
        event = self.server.cloud.send_raw(device, text)
        return HTTPStatus.OK, {"sent": event.to_json()}

    def post_disconnect(self, query):
        body = self._body()
        device = _text(body, "device")
        code = int(_body_number(body, "code", 1000, low=1000, high=4999))
        self.server.cloud.disconnect(device, code)
        return HTTPStatus.OK, {"disconnected": device}


def _required(query: dict, name: str) -> str:
    if name not in query:
        raise ControlError(HTTPStatus.BAD_REQUEST, f"query parameter {name} is required")
    return query[name][0]


def _text(body: dict, name: str) -> str:
    value = body.get(name)
    if not isinstance(value, str):
        raise ControlError(HTTPStatus.BAD_REQUEST, f"{name} must be a string")
    return value


def _body_number(body: dict, name: str, default: float, low: float = 0.0, high: float | None = None) -> float:
    value = body.get(name, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ControlError(HTTPStatus.BAD_REQUEST, f"{name} must be a finite number")
    value = max(float(value), low)
    return min(value, high) if high is not None else value


def _late_answers(cloud: DevCloud, request_id, linger: float) -> list:
    """Answers after the first with the same id, collected for `linger` seconds."""
    if linger > 0:
        try:
            cloud.wait_for_answers(request_id, 2, linger)
        except TimeoutError:
            pass
    return cloud.answers(request_id)[1:]


GET_ROUTES = {
    "/devices": _Handler.get_devices,
    "/connections": _Handler.get_connections,
    "/events": _Handler.get_events,
}
POST_ROUTES = {
    "/call": _Handler.post_call,
    "/send": _Handler.post_send,
    "/disconnect": _Handler.post_disconnect,
}


class ControlServer(ThreadingHTTPServer):
    """Serves the control interface for one DevCloud on a thread of its own."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cloud: DevCloud, port: int = 0):
        # Binds here: an OSError (the port taken) reaches the caller before any thread starts.
        super().__init__((CONTROL_HOST, port), _Handler)
        self.cloud = cloud
        self.port = self.server_address[1]
        self._thread = threading.Thread(target=self.serve_forever, name="devcloud-control", daemon=True)

    def start(self) -> "ControlServer":
        self._thread.start()
        return self

    def handle_error(self, request, client_address) -> None:
        # The standard server prints a traceback for anything a handler
        # raises; a client that hung up early (a watch stopped with Ctrl-C, a
        # call that gave up) is routine, and anything else gets one line.
        exc = sys.exc_info()[1]
        who = f"{client_address[0]}:{client_address[1]}"
        if isinstance(exc, CLIENT_GONE):
            print(f"devcloud: control client {who} left before its answer was sent", file=sys.stderr, flush=True)
        else:
            print(f"devcloud: control request from {who} failed: {type(exc).__name__}: {exc}", file=sys.stderr,
                  flush=True)

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
        self._thread.join(timeout=5)


class ControlClient:
    """Blocking client of the control interface, as used by the command line."""

    def __init__(self, port: int, timeout: float = 10.0):
        self.base = f"http://{CONTROL_HOST}:{port}"
        self.timeout = timeout

    def _request(self, method: str, path: str, body: dict | None = None, timeout: float | None = None) -> dict:
        try:
            data = dumps(body).encode("utf-8") if body is not None else None
        except JsonTooDeep:
            raise ControlError(HTTPStatus.BAD_REQUEST, "the request is nested too deeply to send") from None
        if data is not None and len(data) > MAX_BODY:
            # Sent anyway, the service would refuse it unread and the send
            # would end in a broken pipe, which says nothing.
            raise ControlError(
                HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                f"the request is {len(data)} bytes; the control interface takes at most {MAX_BODY}",
            )
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as resp:
                text = resp.read()
        except urllib.error.HTTPError as exc:
            try:
                message = loads(exc.read()).get("error", exc.reason)
            except (ValueError, AttributeError):
                message = exc.reason
            try:
                status = HTTPStatus(exc.code)
            except ValueError:
                status = HTTPStatus.BAD_GATEWAY
            raise ControlError(status, message) from None
        try:
            answer = loads(text)
        except JsonTooDeep:
            raise ControlError(HTTPStatus.BAD_GATEWAY, "the answer is nested too deeply to read; "
                                                       "see its text with watch --json") from None
        except ValueError:
            answer = None
        if not isinstance(answer, dict):
            raise ControlError(
                HTTPStatus.BAD_GATEWAY, f"{self.base} answered, but not as the control interface of a devcloud serve"
            )
        return answer

    def devices(self) -> list:
        return self._request("GET", "/devices")["devices"]

    def connections(self, device: str) -> list:
        return self._request("GET", f"/connections?device={urllib.parse.quote(device)}")["connections"]

    def call(self, device: str, method: str, params: dict | None, timeout: float, linger: float = 0.0) -> dict:
        body = {"device": device, "method": method, "timeout": timeout, "linger": linger}
        if params is not None:
            body["params"] = params
        return self._request("POST", "/call", body, timeout=timeout + linger + 5)

    def send(self, device: str, text: str) -> dict:
        return self._request("POST", "/send", {"device": device, "text": text})

    def disconnect(self, device: str, code: int = 1000) -> dict:
        return self._request("POST", "/disconnect", {"device": device, "code": code})

    def events(self, after: int | None, wait: float, device: str | None = None) -> dict:
        query = [f"wait={wait:g}"]
        if after is not None:
            query.append(f"after={after}")
        if device is not None:
            query.append(f"device={urllib.parse.quote(device)}")
        return self._request("GET", "/events?" + "&".join(query), timeout=wait + 10)

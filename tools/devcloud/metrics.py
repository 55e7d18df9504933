"""OpenMetrics for the development cloud service, read off its event log.

`Metrics` listens to every Event the service logs and keeps the counters a
load test watches: devices connected, connections and closes by cause,
request round trips by method, error objects by code, notifications by kind
and requests still waiting for an answer. Each service has a registry of its
own, so two services in one process (a test, a server move) never mix.
"""

from __future__ import annotations

import threading
from collections import OrderedDict

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client.openmetrics.exposition import CONTENT_TYPE_LATEST, generate_latest

from .core import CLOSE_CODE_MEANINGS, CONNECTED, DISCONNECTED, RECEIVED, REFUSED, SENT, DevCloud, Event

PREFIX = "tarq_devcloud_"
CONTENT_TYPE = CONTENT_TYPE_LATEST
# Round trips from a loopback request (milliseconds) to a request answered on
# the next connection after a server move (tens of seconds).
ROUND_TRIP_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0)
# Requests never answered (their device went away for good) are forgotten
# oldest first past this many, so a long run does not grow without bound.
MAX_PENDING = 100_000


def close_cause(code: int | None) -> str:
    """The label a close is counted under: its code's meaning, or the bare code."""
    if code is None:
        return "no close frame"
    return CLOSE_CODE_MEANINGS.get(code, f"code {code}")


class Metrics:
    def __init__(self, cloud: DevCloud):
        self.registry = CollectorRegistry(auto_describe=True)
        r = self.registry
        self.connected = Gauge(PREFIX + "devices_connected", "Devices with an open connection", registry=r)
        self.connected.set_function(cloud.connected_count)
        self.connections = Counter(
            PREFIX + "connections", "Connections accepted, by whether the device had connected before",
            ["kind"], registry=r)
        self.closes = Counter(PREFIX + "connection_closes", "Connections ended, by close cause", ["cause"], registry=r)
        self.refused = Counter(PREFIX + "handshakes_refused", "Opening handshakes refused", registry=r)
        self.round_trip = Histogram(
            PREFIX + "request_round_trip_seconds", "Time from a request to its first answer, by method",
            ["method"], buckets=ROUND_TRIP_BUCKETS, registry=r)
        self.errors = Counter(PREFIX + "request_errors", "Error objects received, by code", ["code"], registry=r)
        self.notifications = Counter(
            PREFIX + "notifications", "Notifications received, by method", ["kind"], registry=r)
        self.pending = Gauge(PREFIX + "requests_pending", "Requests sent and not yet answered", registry=r)
        self._lock = threading.Lock()
        self._seen: set[str] = set()
        self._pending: OrderedDict = OrderedDict()  # request id -> (method, time sent)
        self.pending.set_function(lambda: len(self._pending))
        cloud.add_listener(self.observe)

    def observe(self, event: Event) -> None:
        if event.kind == CONNECTED:
            with self._lock:
                kind = "reconnect" if event.device in self._seen else "first"
                self._seen.add(event.device)
            self.connections.labels(kind).inc()
        elif event.kind == DISCONNECTED:
            self.closes.labels(close_cause(event.detail.get("close_code"))).inc()
        elif event.kind == REFUSED:
            self.refused.inc()
        elif event.kind == SENT and event.method is not None and _hashable(event.id):
            with self._lock:
                self._pending[event.id] = (event.method, event.time)
                while len(self._pending) > MAX_PENDING:
                    self._pending.popitem(last=False)
        elif event.kind == RECEIVED:
            self._received(event)

    def _received(self, event: Event) -> None:
        if event.is_notification:
            self.notifications.labels(str(event.method)).inc()
            return
        error = event.error
        if error is not None:
            code = error.get("code") if isinstance(error, dict) else None
            self.errors.labels(str(code)).inc()
        if event.is_answer and _hashable(event.id):
            with self._lock:
                sent = self._pending.pop(event.id, None)
            if sent is not None:
                method, at = sent
                self.round_trip.labels(method).observe(max(0.0, event.time - at))

    def exposition(self) -> bytes:
        """The OpenMetrics text of every metric, ending with # EOF."""
        return generate_latest(self.registry)


def _hashable(value) -> bool:
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)

"""OpenMetrics for the development cloud service, read off its event log.

`Metrics` listens to every Event the service logs and keeps the counters a
load test watches: devices connected, connections and closes by cause,
request round trips by method, error objects by code, notifications by kind
and requests still waiting for an answer. Each service has a registry of its
own, so two services in one process (a test, a server move) never mix.

Every label takes its value from a fixed set: the agent's methods, the codes
it is known to send, the close codes' short names, each with "other" for
the rest. Whatever a device sends (a thousand method names, a code a second)
then costs one series, and a scrape stays the same size however long a run
lasts or however a peer misbehaves.
"""

from __future__ import annotations

import threading
from collections import OrderedDict

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client.openmetrics.exposition import generate_latest

from . import openrpc
from .core import CONNECTED, DISCONNECTED, RECEIVED, REFUSED, SENT, DevCloud, Event

PREFIX = "tarq_devcloud_"
# The OpenMetrics 1.0.0 text format (the client library's constant names an
# older draft's version).
CONTENT_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"
# Round trips from a loopback request (milliseconds) to a request answered on
# the next connection after a server move (tens of seconds).
ROUND_TRIP_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0)
# Requests never answered (their device went away for good) are forgotten
# oldest first past this many, so a long run does not grow without bound.
MAX_PENDING = 100_000
OTHER = "other"

# Close codes by a short name that stays when the wording for people changes.
CLOSE_CAUSES = {
    1000: "normal", 1001: "going_away", 1002: "protocol_error", 1003: "unsupported_data",
    1005: "no_status", 1006: "no_close_frame", 1007: "invalid_data", 1008: "policy",
    1009: "too_big", 1011: "internal_error", None: "no_close_frame",
}
# How an agent's connection ended, as its state file counts reconnections.
RECONNECT_CAUSES = ("service", "agent", "server_change")
# An agent's last failed attempt, by kind (connect_failure_kind).
FAILURE_KINDS = ("refused", "timeout", "tls", "dns", "handshake", "unreachable", OTHER)


def _agent_vocabulary() -> tuple[frozenset, frozenset, frozenset]:
    """The methods, notifications and error codes the agent's API names."""
    document = openrpc.load()
    methods = {m["name"] for m in document["methods"] if m.get("x-direction") == "service-to-agent"}
    notes = {m["name"] for m in document["methods"] if m.get("x-direction") == "agent-to-service"}
    codes = {int(c) for c in document["components"]["errors"]}
    for method in document["methods"]:
        codes.update(e["code"] for e in method.get("errors", []))
    codes.update((-32700, -32602, 10002, 10120, 20001, 20002))  # named in the error-code table
    low, high = openrpc.PLATFORM_CODES
    codes.update(range(low, high + 1))
    return frozenset(methods), frozenset(notes), frozenset(codes)


METHODS, NOTIFICATIONS, CODES = _agent_vocabulary()


def close_cause(code: int | None) -> str:
    """The label a close is counted under: the close code's short name."""
    return CLOSE_CAUSES.get(code, OTHER)


def method_label(method) -> str:
    return method if method in METHODS else OTHER


def notification_label(method) -> str:
    return method if method in NOTIFICATIONS else OTHER


def code_label(code) -> str:
    return str(code) if isinstance(code, int) and not isinstance(code, bool) and code in CODES else OTHER


def connect_failure_kind(reason: str) -> str:
    """A failed attempt's reason as the agent logs it, in one of FAILURE_KINDS."""
    text = reason.lower()
    for kind, marks in (("refused", ("refused",)), ("tls", ("tls", "certificate", "ssl")),
                        ("dns", ("resolve", "name or service", "no address")),
                        ("timeout", ("timed out", "receive wait", "time-out", "timeout")),
                        ("unreachable", ("unreachable", "no route")), ("handshake", ("handshake",))):
        if any(mark in text for mark in marks):
            return kind
    return OTHER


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
        self.agent_reconnects = Gauge(
            PREFIX + "agent_reconnects", "Reconnections the agents count in their state files, by cause",
            ["cause"], registry=r)
        self.agent_failures = Gauge(
            PREFIX + "agents_last_failure", "Agents whose last failed attempt (state file) was of this kind",
            ["reason"], registry=r)
        self._lock = threading.Lock()
        self._seen: set[str] = set()
        self._pending: OrderedDict = OrderedDict()  # request id -> (method, time sent)
        self.pending.set_function(lambda: len(self._pending))
        cloud.add_listener(self.observe, from_start=True)  # counted from the service's start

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
                self._pending[event.id] = (method_label(event.method), event.time)
                while len(self._pending) > MAX_PENDING:
                    self._pending.popitem(last=False)
        elif event.kind == RECEIVED:
            self._received(event)

    def _received(self, event: Event) -> None:
        if event.is_notification:
            self.notifications.labels(notification_label(event.method)).inc()
            return
        error = event.error
        if error is not None:
            self.errors.labels(code_label(error.get("code") if isinstance(error, dict) else None)).inc()
        if event.is_answer and _hashable(event.id):
            with self._lock:
                sent = self._pending.pop(event.id, None)
            if sent is not None:
                method, at = sent
                self.round_trip.labels(method).observe(max(0.0, event.time - at))

    def set_agent_report(self, reconnects: dict, failures: dict) -> None:
        """What a fleet read from its agents' state files: reconnections by
        cause (RECONNECT_CAUSES) and agents by the kind of their last failure
        (FAILURE_KINDS); anything else is counted as "other" (failures) or left out."""
        for cause in RECONNECT_CAUSES:
            self.agent_reconnects.labels(cause).set(_number(reconnects.get(cause)))
        counted = dict.fromkeys(FAILURE_KINDS, 0.0)
        for reason, value in failures.items():
            counted[reason if reason in counted else OTHER] += _number(value)
        for reason, value in counted.items():
            self.agent_failures.labels(reason).set(value)

    def exposition(self) -> bytes:
        """The OpenMetrics text of every metric, ending with # EOF."""
        return generate_latest(self.registry)


def _number(value) -> float:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0 else 0.0


def _hashable(value) -> bool:
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)

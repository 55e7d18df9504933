"""What the console shows of a fleet and of each switch, kept as it happens.

`FleetView` listens to the service's event log (like the metrics) and keeps,
apart from the log itself (which is capped and shared by every client):

- per second, for the last SERIES_SECONDS: switches by state (connected,
  reconnecting: seen before and not connected now, never connected: known to
  a fleet that reported its size and not yet seen), reconnections, answers,
  error objects by code (bounded like the metrics' labels) and the round
  trips' percentiles;
- per switch: its newest status, the last HISTORY_SAMPLES status samples
  (time, PoE power, temperature, and for each port its four counters and PoE
  draw), the counters of every swxGetDetailedPortStatistics answer (the
  switch page reads its chosen port every 5 s), its last EVENTS_KEPT events, its connections, what its identity
  answers said (dxGetAbout, swxGetSystemSettings) and its problems (a
  notification thread that reported a failure, error answers).

So a switch's page keeps its charts and its event log across reconnects and
blackouts, and however busy the rest of the fleet is. Memory: about 1.2 KiB a
status sample of 18 ports (the newest status included), so 60 samples of 2,000
switches take about 140 MiB.
"""

from __future__ import annotations

import json
import threading
import time
from array import array
from collections import Counter, OrderedDict, deque
from dataclasses import dataclass, field

from .core import CONNECTED, DISCONNECTED, RECEIVED, SENT, DevCloud, Event, notification_elements
from .metrics import code_label

SERIES_SECONDS = 300
HISTORY_SAMPLES = 60
EVENTS_KEPT = 500
CONNECTIONS_KEPT = 50
MAX_PENDING = 100_000
PROBLEMS_SHOWN = 25
# Identity members a switch page's header takes from answers, by method.
IDENTITY = {
    "dxGetAbout": ("firmware", "platform", "model", "serviceTag", "lanAddress"),
    "swxGetSystemSettings": ("systemName", "deviceIpAddress"),
    "dxGetNetworkSettings": ("deviceName", "deviceIpAddress"),
}
PORT_COUNTERS = ("bytesSent", "bytesReceived", "errorsSent", "errorsReceived")
PORT_WIDTH = 2 + len(PORT_COUNTERS)  # port number, counters, PoE draw
PORT_STATISTICS = "swxGetDetailedPortStatistics"
PORT_READS_KEPT = 120  # per port: ten minutes of the switch page's reads every 5 s
# Event messages of a configuration change that must be confirmed, and what
# they make of the switch's state ("" once confirmed: no problem left).
CONFIG_CHANGE_EVENTS = {"PENDING:": "pending", "ROLLBACK:": "rolled back", "CONFIRMED:": ""}


def _whole(value: float):
    return int(value) if value.is_integer() else value


def _number(value, default=0):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else default


@dataclass
class SwitchRecord:
    device: str
    first_seen: float
    connected: bool = False
    remote: str = ""
    status: str = ""  # the newest status object, as JSON text
    status_time: float = 0.0
    samples: deque = field(default_factory=lambda: deque(maxlen=HISTORY_SAMPLES))
    events: deque = field(default_factory=lambda: deque(maxlen=EVENTS_KEPT))
    connections: deque = field(default_factory=lambda: deque(maxlen=CONNECTIONS_KEPT))
    identity: dict = field(default_factory=dict)
    # swxGetDetailedPortStatistics answers by port: (time, octets in, octets out, receive errors)
    port_reads: dict = field(default_factory=dict)
    errors: Counter = field(default_factory=Counter)  # error answers by code label
    thread_failure: str = ""  # a notification thread's error object, until it sends again
    # The switch's last word on a configuration change that must be confirmed
    # (its system log's PENDING, CONFIRMED and ROLLBACK lines, as events):
    # ("pending" | "rolled back" | "", the message).
    config_change: tuple = ("", "")

    def note_config_change(self, message: str) -> None:
        for prefix, state in CONFIG_CHANGE_EVENTS.items():
            if message.startswith(prefix):
                self.config_change = (state, message[len(prefix):])
                return

    def problems(self) -> list[str]:
        out = []
        if self.config_change[0]:
            out.append(f"configuration change {self.config_change[0]} ({self.config_change[1]})")
        if self.thread_failure:
            out.append(f"notification thread stopped ({self.thread_failure})")
        if self.errors:
            out.append("errors " + ", ".join(f"{code} x{n}" for code, n in self.errors.most_common(3)))
        return out


class _Second:
    __slots__ = ("reconnects", "answers", "errors", "latencies")

    def __init__(self):
        self.reconnects = 0
        self.answers = 0
        self.errors: Counter = Counter()
        self.latencies: list[float] = []


def _percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))]


class FleetView:
    def __init__(self, cloud: DevCloud):
        self.cloud = cloud
        self._lock = threading.Lock()
        self._switches: dict[str, SwitchRecord] = {}
        self._seconds: OrderedDict[int, _Second] = OrderedDict()
        self._states: deque = deque(maxlen=SERIES_SECONDS)  # (second, connected, reconnecting, never)
        self._pending: OrderedDict = OrderedDict()  # request id -> (device, method, time)
        self.fleet_size = 0  # switches a fleet says it runs (POST /api/agents)
        cloud.add_listener(self._observe, from_start=True)

    # -- from the event log -----------------------------------------------------
    def _second(self, stamp: float) -> _Second:
        key = int(stamp)
        bucket = self._seconds.get(key)
        if bucket is None:
            bucket = self._seconds[key] = _Second()
            while self._seconds and next(iter(self._seconds)) < key - SERIES_SECONDS:
                self._seconds.popitem(last=False)
        return bucket

    def _observe(self, event: Event) -> None:
        with self._lock:
            if not event.device:
                return
            rec = self._switches.get(event.device)
            if rec is None:
                rec = self._switches[event.device] = SwitchRecord(event.device, event.time)
            if event.kind == CONNECTED:
                if rec.connections:
                    self._second(event.time).reconnects += 1
                rec.connected, rec.remote = True, event.detail.get("remote", "")
                rec.connections.append({"connection": event.connection, "opened": event.time, "closed": None})
            elif event.kind == DISCONNECTED:
                rec.connected = self.cloud.is_connected(event.device)
                for conn in reversed(rec.connections):
                    if conn["connection"] == event.connection:
                        conn["closed"], conn["close_code"] = event.time, event.detail.get("close_code")
                        break
            elif event.kind == SENT and event.method is not None and isinstance(event.id, (str, int)):
                self._pending[event.id] = (event.device, event.method, event.time)
                while len(self._pending) > MAX_PENDING:
                    self._pending.popitem(last=False)
            elif event.kind == RECEIVED:
                self._received(rec, event)

    def _received(self, rec: SwitchRecord, event: Event) -> None:
        if event.is_notification:
            rec.thread_failure = ""
            for kind, element in notification_elements(event.data):
                if kind == "status":
                    self._status(rec, event, element)
                else:
                    rec.events.append({"seq": event.seq, "time": event.time, "event": element})
                    if isinstance(element, dict) and isinstance(element.get("message"), str):
                        rec.note_config_change(element["message"])
            return
        error = event.error
        second = self._second(event.time)
        if error is not None:
            code = code_label(error.get("code") if isinstance(error, dict) else None)
            second.errors[code] += 1
            if event.id is None:
                rec.thread_failure = f"code {code}"
            else:
                rec.errors[code] += 1
        sent = self._pending.pop(event.id, None) if isinstance(event.id, (str, int)) else None
        if sent is None:
            return
        second.answers += 1
        second.latencies.append(max(0.0, event.time - sent[2]))
        result = event.result
        if isinstance(result, dict) and sent[1] == PORT_STATISTICS and isinstance(result.get("port"), int):
            self._port_read(rec, event.time, result)
        if isinstance(result, dict) and sent[1] in IDENTITY:
            for name in IDENTITY[sent[1]]:
                if isinstance(result.get(name), str):
                    rec.identity[name] = result[name]

    def _port_read(self, rec: SwitchRecord, stamp: float, result: dict) -> None:
        received, sent = result.get("receiveTotal") or {}, result.get("transmitTotal") or {}
        errors = result.get("receiveErrorCounters") or {}
        reads = rec.port_reads.setdefault(result["port"], deque(maxlen=PORT_READS_KEPT))
        reads.append((stamp, _number(received.get("rxOctets")), _number(sent.get("txOctets")),
                      sum(_number(v) for v in errors.values()) if isinstance(errors, dict) else 0))

    def _status(self, rec: SwitchRecord, event: Event, status: dict) -> None:
        # Kept as text: the parsed object (a dict for every port) is ten times its size, and only an
        # open switch page reads it.
        rec.status, rec.status_time = json.dumps(status, separators=(",", ":")), event.time
        ports = status.get("portsStatus") if isinstance(status.get("portsStatus"), list) else []
        # One flat array of doubles a sample (port, four counters, PoE draw for each port): a third of
        # the memory of tuples, and exact to 2^53 bytes, which no counter nears.
        rec.samples.append((
            event.time, _number(status.get("powerConsumption")), _number(status.get("temperature")),
            array("d", [v for p in ports if isinstance(p, dict)
                        for v in (_number(p.get("port")), *(_number(p.get(c)) for c in PORT_COUNTERS),
                                  _number(p.get("powerConsumption")))]),
        ))

    # -- what the console asks ------------------------------------------------------
    def sample_states(self, now: float | None = None) -> None:
        """Note how many switches are in each state this second (the console calls it once a second)."""
        now = time.time() if now is None else now
        with self._lock:
            seen = len(self._switches)
            connected = sum(1 for r in self._switches.values() if r.connected)
            never = max(0, self.fleet_size - seen)
            entry = (int(now), connected, seen - connected, never)
            if self._states and self._states[-1][0] == entry[0]:
                self._states[-1] = entry
            else:
                self._states.append(entry)

    def overview(self) -> dict:
        now = time.time()
        self.sample_states(now)
        with self._lock:
            seconds = list(self._seconds.items())
            recent = [lat for key, s in seconds if key > now - 60 for lat in s.latencies]
            firmware = Counter(r.identity.get("firmware", "unknown") for r in self._switches.values())
            models = Counter(r.identity.get("model", "unknown") for r in self._switches.values())
            troubled = [(r, r.problems()) for r in self._switches.values()]
            troubled = [(r, p) for r, p in troubled if p]
            # A stopped thread first, then a change the switch rolled back, one still pending, errors.
            troubled.sort(key=lambda rp: (not rp[0].thread_failure, rp[0].config_change[0] != "rolled back",
                                          rp[0].config_change[0] != "pending", -sum(rp[0].errors.values()),
                                          rp[0].device))
            codes = sorted({c for _, s in seconds for c in s.errors})
            return {
                "now": now,
                "fleet_size": self.fleet_size,
                "states": [list(s) for s in self._states],
                "reconnects": [[k, s.reconnects] for k, s in seconds if s.reconnects],
                "answers": [[k, s.answers] for k, s in seconds if s.answers],
                "errors": {c: [[k, s.errors[c]] for k, s in seconds if s.errors[c]] for c in codes},
                "latency": [[k, *(round(_percentile(s.latencies, q), 6) for q in (0.5, 0.9, 0.99))]
                            for k, s in seconds if s.latencies],
                "latency_60s": ({"count": len(recent), **{name: round(_percentile(recent, q), 6)
                                                          for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))}}
                                if recent else {"count": 0}),
                "firmware": dict(firmware.most_common()),
                "models": dict(models.most_common()),
                "problems": [{"device": r.device, "connected": r.connected, "problems": p}
                             for r, p in troubled[:PROBLEMS_SHOWN]],
                "problem_count": len(troubled),
            }

    def switch(self, device: str, after: int = 0) -> dict | None:
        """A switch page's data: header, newest ports, samples, events after `after`, connections."""
        with self._lock:
            rec = self._switches.get(device)
            if rec is None:
                return None
            status = json.loads(rec.status) if rec.status else {}
            return {
                "device": device,
                "connected": rec.connected,
                "remote": rec.remote,
                "identity": dict(rec.identity),
                "uptime": status.get("systemUptime"),
                "status": status or None,
                "status_time": rec.status_time,
                "samples": [{"time": t, "power": p, "temperature": c,
                             "ports": [[_whole(v) for v in ports[i:i + PORT_WIDTH]]
                                       for i in range(0, len(ports), PORT_WIDTH)]}
                            for t, p, c, ports in rec.samples],
                "port_columns": ["port", *PORT_COUNTERS, "powerConsumption"],
                "events": [e for e in rec.events if e["seq"] > after],
                "connections": list(rec.connections),
                "port_reads": {str(n): [list(r) for r in reads] for n, reads in rec.port_reads.items()},
                "problems": rec.problems(),
            }

    def unidentified(self) -> list[str]:
        """Connected switches whose model no answer has told yet."""
        with self._lock:
            return [r.device for r in self._switches.values() if r.connected and "model" not in r.identity]

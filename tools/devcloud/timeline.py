"""A run's timeline as JSON lines: one line for each connection, close,
request, answer and notification the service sees, in order, each naming its
switch (`serve --timeline FILE`; the fleet's `--timeline`). Frames are not
copied: a line says what happened (the method, the id, the error code, how
many updates, the round trip), so a 2,000-switch run's timeline stays a few
megabytes a minute. tools/fleet/timeline.py summarises and compares them.

Line members: `t` (Unix time), `device`, `kind` (`connected`, `disconnected`,
`refused`, `request`, `answer`, `notification`, `error`, `frame` for anything
else), `connection`; then `method`, `id`, `code`, `elements`, `rtt_s`,
`close_code`, `remote` where they apply.
"""

from __future__ import annotations

import json
import threading
from collections import OrderedDict

from .core import CONNECTED, DISCONNECTED, RECEIVED, REFUSED, SENT, DevCloud, Event, notification_elements

MAX_PENDING = 100_000


def timeline_entry(event: Event, pending: OrderedDict) -> dict:
    """The line for one event; `pending` maps request ids to (method, time) and is kept up to date."""
    line: dict = {"t": round(event.time, 6), "device": event.device, "kind": event.kind,
                  "connection": event.connection}
    if event.kind == CONNECTED:
        line["remote"] = event.detail.get("remote")
    elif event.kind == DISCONNECTED:
        line["close_code"] = event.detail.get("close_code")
    elif event.kind == REFUSED:
        line["reason"] = event.detail.get("reason")
    elif event.kind == SENT:
        if event.method is not None:
            line.update(kind="request", method=event.method, id=event.id)
            if isinstance(event.id, (str, int)):
                pending[event.id] = (event.method, event.time)
                while len(pending) > MAX_PENDING:
                    pending.popitem(last=False)
        else:
            line["kind"] = "frame"
    elif event.kind == RECEIVED:
        if event.is_notification:
            line.update(kind="notification", method=event.method, elements=len(notification_elements(event.data)))
        elif event.is_answer or event.error is not None:
            error = event.error
            line["kind"] = "error" if error is not None else "answer"
            line["id"] = event.id
            if error is not None:
                line["code"] = error.get("code") if isinstance(error, dict) else None
            sent = pending.pop(event.id, None) if isinstance(event.id, (str, int)) else None
            if sent is not None:
                line["method"], line["rtt_s"] = sent[0], round(max(0.0, event.time - sent[1]), 6)
        else:
            line["kind"] = "frame"
    return line


class TimelineWriter:
    """Writes every event of `cloud` from its start (or from now, with the
    events before gone through first) to `path`, one JSON line each."""

    def __init__(self, cloud: DevCloud, path: str):
        self._file = open(path, "a", encoding="utf-8", buffering=1)
        self._lock = threading.Lock()
        self._pending: OrderedDict = OrderedDict()
        cloud.add_listener(self._write, from_start=True)

    def _write(self, event: Event) -> None:
        with self._lock:
            if not self._file.closed:
                self._file.write(json.dumps(timeline_entry(event, self._pending)) + "\n")

    def close(self) -> None:
        with self._lock:
            self._file.close()

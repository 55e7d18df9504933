"""What each agent says about itself in its state file (`tmp/state.tarq`,
docs/simulator.md), added up over a fleet: reconnections by cause and the kind
of every agent's last failed attempt. The fleet posts it to its own service
every few seconds (`POST /api/agents`), whose /metrics shows it beside what
the service itself saw, in the agents' own words."""

from __future__ import annotations

import re
import threading
from collections import Counter
from pathlib import Path
from typing import Callable, Iterable

from tools.devcloud.metrics import connect_failure_kind

STATE_FILE = Path("tmp") / "state.tarq"
REPORT_EVERY = 5.0  # seconds
_RECONNECTS = re.compile(
    r"^reconnects: \d+ \(closed by the service (\d+), closed by the agent (\d+), server change (\d+)\)$", re.M)
# "last failure: TIME Cannot connect to URL: REASON", or a close with its reason.
_FAILURE = re.compile(r"^last failure: \S+ (.*)$", re.M)
_CONNECT_FAILURE = re.compile(r"^Cannot connect to \S+: (.*)$")


def read_state(text: str) -> dict:
    """{"reconnects": {"service", "agent", "server_change"}, "failure": KIND or None} of one state file."""
    out: dict = {"reconnects": {}, "failure": None}
    m = _RECONNECTS.search(text)
    if m:
        out["reconnects"] = dict(zip(("service", "agent", "server_change"), map(int, m.groups())))
    m = _FAILURE.search(text)
    if m and m.group(1).strip() not in ("", "none", "-"):
        reason = m.group(1).strip()
        connect = _CONNECT_FAILURE.match(reason)
        out["failure"] = connect_failure_kind(connect.group(1) if connect else reason)
    return out


def fleet_report(roots: Iterable[Path]) -> dict:
    """The sums over every device root whose agent has written its state file."""
    reconnects, failures, read = Counter(), Counter(), 0
    for root in roots:
        try:
            state = read_state((root / STATE_FILE).read_text(errors="replace"))
        except OSError:
            continue
        read += 1
        reconnects.update(state["reconnects"])
        if state["failure"]:
            failures[state["failure"]] += 1
    return {"agents": read, "reconnects": dict(reconnects), "failures": dict(failures)}


def fleet_report_of(roots: list[Path]) -> dict:
    """fleet_report with the fleet's size, which tells the console how many switches never connected."""
    return {"switches": len(roots), **fleet_report(roots)}


class Reporter:
    """A thread that posts fleet_report(roots()) through `post` every REPORT_EVERY seconds until stopped."""

    def __init__(self, roots: Callable[[], list[Path]], post: Callable[[dict], None]):
        self._roots, self._post = roots, post
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="fleet-agent-state", daemon=True)
        self.last: dict = {}

    def start(self) -> "Reporter":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(10)

    def _run(self) -> None:
        while not self._stop.wait(REPORT_EVERY):
            self.last = fleet_report_of(self._roots())
            try:
                self._post(self.last)
            except OSError:
                pass  # the service is away (or moving); the next report catches up

"""The scenarios a fleet run takes its service and switches through, one
step after another (docs/fleet.md): a blackout of the service's agent port, a
server move, dropped connections, planted faults, and a pause.

`parse_step("blackout:15")` checks a step; `load_steps(FILE)` reads a steps
file; each `run_*` carries one out and returns what the summary shows of it.
"""

from __future__ import annotations

import json
import math
import os
import random
import time
from collections import Counter
from pathlib import Path

from .plan import PlanError, faulty_numbers
from .run import Fleet, LocalCloud, cpu_seconds, write_json

SCENARIOS = {
    "blackout": "the service goes away for VALUE seconds and comes back",
    "move": "every switch moves to a second service, VALUE percent at a time",
    "drops": "the service drops VALUE percent of the connections, chosen at random",
    "fault": "the template's fault is planted on VALUE percent of the switches",
    "wait": "nothing happens for VALUE seconds (between two other steps)",
    "cutoff": "VALUE percent of the switches get a change that cuts them off (their uplink switched off) "
              "and must roll it back by themselves (TARQ_SIM_ROLLBACK_SECONDS shortens the 600 s)",
}
NEEDS_OWN_CLOUD = {"blackout", "move", "drops", "cutoff"}
CONNECT_LIMIT = 120.0  # seconds a scenario waits for the fleet to be back



def parse_step(text: str | None) -> tuple[str, float] | None:
    if text is None:
        return None
    name, _, value = text.partition(":")
    if name not in SCENARIOS:
        raise PlanError(f"{text!r}: known scenarios are " +
                        "; ".join(f"{k}:VALUE ({v})" for k, v in SCENARIOS.items()))
    try:
        number = float(value)
    except ValueError:
        number = math.nan
    if not math.isfinite(number) or number <= 0 or (name not in ("blackout", "wait") and number > 100):
        raise PlanError(f"{text!r}: VALUE must be a number above 0" +
                        ("" if name in ("blackout", "wait") else " and at most 100"))
    return name, number


def load_steps(path: str) -> list[tuple[str, float]]:
    """A steps file: a JSON list of "NAME:VALUE" texts, run in order after every switch has connected,
    e.g. ["blackout:15", "wait:10", "move:10", "fault:5"]."""
    try:
        items = json.loads(Path(path).read_text())
    except OSError as exc:
        raise PlanError(f"--steps {path}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise PlanError(f"--steps {path}: not JSON ({exc})") from None
    if not isinstance(items, list) or not items or not all(isinstance(i, str) for i in items):
        raise PlanError(f"--steps {path}: must be a JSON list of one or more \"NAME:VALUE\" texts")
    out = []
    for number, item in enumerate(items, 1):
        try:
            out.append(parse_step(item))
        except PlanError as exc:
            raise PlanError(f"--steps {path}, step {number}: {exc}") from None
    return out


def run_wait(seconds: float) -> dict:
    time.sleep(seconds)
    return {"waited_s": seconds}


def wave(times: list[float]) -> dict:
    """The shape of a reconnect wave: connections in each second after the
    service came back, the busiest second, and when half, 90% and all were back."""
    if not times:
        return {"connections": 0}
    per_second = Counter(int(t) for t in times)
    ordered = sorted(times)

    def at(share: float) -> float:
        return round(ordered[max(0, math.ceil(share * len(ordered)) - 1)], 2)

    return {"connections": len(times), "per_second": {str(k): per_second[k] for k in sorted(per_second)},
            "peak_per_second": max(per_second.values()), "half_s": at(0.5), "ninety_s": at(0.9), "all_s": at(1.0)}


# -- scenarios ----------------------------------------------------------------------
def run_blackout(fleet: Fleet, cloud: LocalCloud, seconds: float, backlogs: list[int]) -> list[dict]:
    """One blackout for each listen backlog: the agents' port closes and comes
    back with it; the service itself (console, metrics, history) stays up."""
    count, out = len(fleet.records), []
    for backlog in backlogs:
        cloud.agent_port(False)
        away_at = time.monotonic()
        console_up = 0
        while time.monotonic() - away_at < seconds:
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - away_at))))
            try:
                cloud.metrics()
                console_up += 1
            except OSError:
                pass
        cpu_before = cpu_seconds([cloud.proc.pid]) if cloud.proc is not None else 0.0
        back_at = time.monotonic()  # agents retrying connect as soon as it listens, before the answer comes
        cloud.agent_port(True, backlog)
        back = fleet.wait_connected(count, CONNECT_LIMIT, since=back_at)
        result = {"away_s": seconds, "backlog": backlog, "all_back_s": None if back is None else round(back, 2),
                  "console_answered_while_away": console_up, "wave": wave(fleet.connect_times(back_at))}
        if cloud.proc is not None:
            # The service's CPU for the whole wave.
            result["service_cpu_s"] = round(cpu_seconds([cloud.proc.pid]) - cpu_before, 2)
        out.append(result)
    return out


def run_move(fleet: Fleet, cloud: LocalCloud, target: LocalCloud, percent: float) -> dict:
    """Moves every switch from `cloud` to `target` (which the caller keeps running), step by step."""
    client = cloud.control()
    macs = [rec.switch.mac for rec in fleet.records]
    step = max(1, math.ceil(len(macs) * percent / 100))
    steps = []
    for first in range(0, len(macs), step):
        batch_at = time.monotonic()
        failed = 0
        for mac in macs[first:first + step]:
            try:
                client.call(mac, "dxSetCloudServerUrl", {"url": target.url, "port": str(target.port)}, 10)
            except Exception:  # noqa: BLE001 - counted; the switch stays where it was
                failed += 1
        moved = fleet.wait_connected(min(len(macs), first + step) - failed, CONNECT_LIMIT, target.url, batch_at)
        steps.append({"switches": len(macs[first:first + step]), "calls_failed": failed,
                      "moved_s": None if moved is None else round(moved, 2)})
    return {"percent_per_step": percent, "steps": steps, "on_target": fleet.snapshot()["connected"]}


def run_drops(fleet: Fleet, cloud: LocalCloud, percent: float, seed: int) -> dict:
    rng = random.Random(f"drops:{seed}")
    macs = [rec.switch.mac for rec in fleet.records]
    chosen = rng.sample(macs, max(1, round(len(macs) * percent / 100)))
    client = cloud.control()
    dropped_at = time.monotonic()
    for mac in chosen:
        try:
            client.disconnect(mac, 1001)
        except Exception:  # noqa: BLE001 - a switch that reconnected in between is dropped already
            pass
    back = fleet.wait_connected(len(macs), CONNECT_LIMIT, since=dropped_at)
    return {"dropped": len(chosen), "all_back_s": None if back is None else round(back, 2),
            "wave": wave(fleet.connect_times(dropped_at))}


def run_cutoff(fleet: Fleet, cloud: LocalCloud, percent: float, seed: int) -> dict:
    """Switches off the uplink of VALUE percent of the switches: each is cut off
    its cloud and must roll the change back and come back on its own."""
    rng = random.Random(f"cutoff:{seed}")
    macs = [rec.switch.mac for rec in fleet.records]
    chosen = rng.sample(macs, max(1, round(len(macs) * percent / 100)))
    window = int(os.environ.get("TARQ_SIM_ROLLBACK_SECONDS", "600"))
    client = cloud.control()
    sent_at = time.monotonic()
    failed = 0
    for mac in chosen:
        change = {"jsonrpc": "2.0", "id": "cutoff", "method": "swxSetCurrentPortSettings",
                  "params": {"deviceId": mac, "settings": [
                      {"number": 17, "name": "uplink", "linkSpeed": "DISABLED", "duplex": "AUTO"}]}}
        try:
            client.send(mac, json.dumps(change))
        except Exception:  # noqa: BLE001 - counted; that switch keeps its uplink
            failed += 1
    # Each chosen switch drops at once, as its uplink goes; then the wait for the way back.
    cut = len(chosen) - failed
    deadline = time.monotonic() + 10
    while fleet.snapshot()["connected"] > len(macs) - cut and time.monotonic() < deadline:
        time.sleep(0.1)
    down = len(macs) - fleet.snapshot()["connected"]
    back = fleet.wait_connected(len(macs), window + CONNECT_LIMIT, since=sent_at)
    return {"cut_off": cut, "send_failed": failed, "seen_down": down, "rollback_window_s": window,
            "back": fleet.snapshot()["connected"] - (len(macs) - cut),
            "all_back_s": None if back is None else round(back, 2), "wave": wave(fleet.connect_times(sent_at))}


def run_fault(fleet: Fleet, template: dict, percent: float, seed: int) -> dict:
    chosen = faulty_numbers([rec.switch.number for rec in fleet.records], percent / 100, seed)
    for rec in fleet.records:
        if rec.switch.number in chosen:
            write_json(fleet.device_root(rec) / "sim" / "faults.json", template["fault"])
    return {"planted": len(chosen), "fault": template["fault"]}

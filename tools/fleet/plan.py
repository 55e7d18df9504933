"""What a fleet is made of, decided before anything starts: which switches a
shard runs, their MAC addresses and device roots, and how each one differs
from the next (the template, drawn from with a seed).

Everything here is a pure function of the command line and the template, so
N machines given the same --count, --seed and template and shards 0/N ...
N-1/N run one fleet together without talking to each other: their switch
numbers, and so their MACs and device roots, never overlap.
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass
from pathlib import Path

# Locally administered, unicast: 02:7A:xx:xx:xx:xx, the switch number in the low 32 bits.
MAC_PREFIX = (0x02, 0x7A)
MAX_SWITCHES = 1 << 32
FRONT_PORTS = 16
# The speed codes a peer negotiates (the simulator's record codes) and what the agent reports.
SPEEDS = {"10M": 0, "100M": 1, "1G": 2}

# The template a fleet draws from when none is given: each member is a list
# of choices or a [low, high] range (both ends included).
DEFAULT_TEMPLATE = {
    "platforms": ["TQ-1816P", "TQ-1816P-R2", "TQ-1816PX"],
    "firmware": ["1.0.3.12", "1.0.4.2", "1.1.0.7"],
    "linkedPorts": [2, 14],
    "speeds": ["100M", "1G", "1G", "1G"],
    "poeShare": 0.5,
    "poeDrawDeciWatts": [20, 255],
    "generatedMacs": [0, 400],
    "lldpNeighbours": [0, 5],
    "logEverySeconds": [20, 300],
    "statusEverySeconds": [60, 60],
    "fault": {"sal_board_temperature_get": 8},
}
TEMPLATE_KEYS = set(DEFAULT_TEMPLATE)


class PlanError(ValueError):
    """A command-line value or template that cannot make a fleet; the text says which and why."""


def parse_shard(text: str) -> tuple[int, int]:
    """"I/N" -> (I, N), 0 <= I < N: the K8s job index counts from 0, so shards do too."""
    try:
        index, total = (int(part) for part in text.split("/"))
    except ValueError:
        raise PlanError(f"--shard {text!r}: give I/N, two whole numbers, e.g. 0/4") from None
    if total < 1 or not 0 <= index < total:
        raise PlanError(f"--shard {text!r}: I must be from 0 to N-1 and N at least 1")
    return index, total


def shard_numbers(count: int, index: int, total: int, start: int = 0) -> range:
    """The switch numbers shard `index` of `total` runs out of a fleet of `count`
    starting at `start`: contiguous slices that differ in size by at most one."""
    if count < 0 or start < 0 or start + count > MAX_SWITCHES:
        raise PlanError(f"--count {count} from --start {start} does not fit the {MAX_SWITCHES} MAC addresses")
    return range(start + count * index // total, start + count * (index + 1) // total)


def mac_of(number: int) -> str:
    octets = (*MAC_PREFIX, *number.to_bytes(4, "big"))
    return ":".join(f"{o:02X}" for o in octets)


def root_name(number: int) -> str:
    return f"sw{number:06d}"


@dataclass
class Switch:
    number: int
    mac: str
    platform: str
    firmware: str
    state: dict
    log_every: float


def load_template(path: str | None) -> dict:
    """The default template with the file's members over it."""
    template = dict(DEFAULT_TEMPLATE)
    if path is None:
        return template
    try:
        given = json.loads(Path(path).read_text())
    except (OSError, ValueError) as exc:
        raise PlanError(f"--template {path}: {exc}") from None
    if not isinstance(given, dict):
        raise PlanError(f"--template {path}: must be a JSON object")
    unknown = set(given) - TEMPLATE_KEYS
    if unknown:
        raise PlanError(f"--template {path}: unknown members {sorted(unknown)}; known: {sorted(TEMPLATE_KEYS)}")
    template.update(given)
    _check(template, path)
    return template


def _check(t: dict, path: str) -> None:
    def fail(member: str, what: str):
        raise PlanError(f"--template {path}: {member} must be {what}")

    for member in ("platforms", "firmware", "speeds"):
        if not isinstance(t[member], list) or not t[member] or not all(isinstance(v, str) for v in t[member]):
            fail(member, "a non-empty list of texts")
    if not set(t["speeds"]) <= set(SPEEDS):
        fail("speeds", f"taken from {sorted(SPEEDS)}")
    limits = {"linkedPorts": (0, FRONT_PORTS), "poeDrawDeciWatts": (0, 300), "generatedMacs": (0, 65536),
              "lldpNeighbours": (0, 5), "logEverySeconds": (0, 86400),
              "statusEverySeconds": (5, 86400)}
    for member, (low, high) in limits.items():
        r = t[member]
        if (not isinstance(r, list) or len(r) != 2 or not all(isinstance(v, (int, float)) for v in r)
                or not low <= r[0] <= r[1] <= high):
            fail(member, f"[low, high] within {low}..{high}")
    if not isinstance(t["poeShare"], (int, float)) or not 0 <= t["poeShare"] <= 1:
        fail("poeShare", "a number from 0 to 1")
    fault = t["fault"]
    if not isinstance(fault, dict) or not all(isinstance(v, int) and not isinstance(v, bool) for v in fault.values()):
        fail("fault", 'an object of {"platform call": error code}')


def _between(rng: random.Random, bounds: list) -> int:
    return rng.randint(int(bounds[0]), int(bounds[1]))


def switch_plan(template: dict, seed: int, number: int) -> Switch:
    """One switch, the same for the same (template, seed, number) on any machine."""
    rng = random.Random(f"{seed}:{number}")
    mac = mac_of(number)
    platform, firmware = rng.choice(template["platforms"]), rng.choice(template["firmware"])
    linked = set(rng.sample(range(1, FRONT_PORTS + 1), _between(rng, template["linkedPorts"])))
    ports = []
    for port in range(1, FRONT_PORTS + 1):
        peer = {"connected": port in linked, "maxSpeed": SPEEDS[rng.choice(template["speeds"])],
                "macs": [], "generatedMacs": 0}
        on_poe = port in linked and rng.random() < template["poeShare"]
        # A powered device that also has power of its own: its draw shows, its link never waits for PoE.
        peer.update(poweredByPoe=False, pdClass=3 if on_poe else 0,
                    drawDeciWatts=_between(rng, template["poeDrawDeciWatts"]) if on_poe else 0)
        ports.append({"port": port, "peer": peer, "lldp": []})
    linked_ports = sorted(linked) or [1]
    for n in range(_between(rng, template["lldpNeighbours"])):
        port = ports[rng.choice(linked_ports) - 1]
        port["lldp"].append({"chassisSubtype": 4, "chassisId": "02:7B:" + mac_of(number)[9:] + f":{n:02X}",
                             "portSubtype": 5, "portId": f"eth{n}", "sysName": f"nb-{number}-{n}",
                             "sysDesc": "fleet neighbour", "capabilities": 4, "mgmtSubtype": 0})
    # The learned addresses live behind the uplink, where a real switch sees most of them.
    uplink = {"port": 17, "peer": {"connected": True, "maxSpeed": 2, "generatedMacs": _between(rng, template["generatedMacs"])}}
    state = {
        "identity": {"mac": mac, "platform": platform},
        "firmware": {"current": 0, "partitions": [{"version": firmware}, {"version": firmware}]},
        "ports": ports + [uplink],
        "cloud": {"frequency": _between(rng, template["statusEverySeconds"])},
    }
    low, high = template["logEverySeconds"]
    return Switch(number, mac, platform, firmware, state, rng.uniform(low, high) if high else 0.0)


def faulty_numbers(numbers, share: float, seed: int) -> set[int]:
    """The switches that carry the template's fault: a fixed share, chosen by seed, the same on every shard."""
    return {n for n in numbers if random.Random(f"fault:{seed}:{n}").random() < share}

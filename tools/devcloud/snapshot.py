"""A connected switch, read through its get methods, as a simulated one:
`sim/state.json` for a device root (docs/simulator.md), or a fleet template
(docs/fleet.md), so that a real switch can be cloned into the simulator.

`read_switch(call)` asks the switch (call(method) -> result object);
`as_state(answers)` and `as_template(answers)` turn the answers into files.
The state is partial, as the simulator reads it: what the get methods tell
(identity, firmware, network, time zone, status period, VLANs, aggregation
groups, port names, speeds and PoE settings, what is plugged in and draws
power) over the simulated switch's defaults for the rest.
"""

from __future__ import annotations

import re
from typing import Callable

READS = ("dxGetAbout", "dxGetNetworkSettings", "dxGetTimeSettings", "dxGetStatusUpdateFrequency",
         "swxGetSystemSettings", "swxGetVlanSettings", "swxGetLinkAggregationSettings", "swxGetPoeSettings",
         "swxGetCurrentPortSettings", "swxGetStatus")
# The simulator's record codes for what the agent reports.
SPEED_CODES = {"10Mbps": 0, "100Mbps": 1, "1Gbps": 2}
TEMPLATE_SPEEDS = {"10Mbps": "10M", "100Mbps": "100M", "1Gbps": "1G"}
PRIORITIES = {"Low": 0, "High": 1, "Critical": 2}
VLAN_MODES = {"ACCESS": 1, "TRUNK": 2}
POE_LIMITS = {"7W": 35, "15.4W": 77, "30.0W": 150}  # user limits in 0.2 W
NO_LINK = ("NOT CONNECTED", "DISABLED")
STATIC_GROUP = 5
GROUPS = 8
FRONT_POE_PORTS = 16


class SnapshotError(RuntimeError):
    """A get method failed; the text names it and the error."""


def read_switch(call: Callable[[str], dict]) -> dict:
    """{method: result} for every get method a snapshot uses."""
    answers = {}
    for method in READS:
        answer = call(method)
        if "result" not in answer:
            error = answer.get("error") or {}
            raise SnapshotError(f"{method} answered error {error.get('code')}: {error.get('message')}")
        answers[method] = answer["result"]
    return answers


def _settings(answers: dict, method: str) -> list[dict]:
    return [s for s in answers[method].get("settings", []) if isinstance(s, dict)]


def _offset_minutes(zone: str) -> int | None:
    m = re.fullmatch(r"([+-])(\d{1,2}):(\d{2})", zone or "")
    if not m:
        return None
    minutes = int(m.group(2)) * 60 + int(m.group(3))
    return -minutes if m.group(1) == "-" else minutes


def as_state(answers: dict) -> dict:
    about, net, system = answers["dxGetAbout"], answers["dxGetNetworkSettings"], answers["swxGetSystemSettings"]
    status = answers["swxGetStatus"]
    firmware = about.get("firmware", "")
    ports: dict[int, dict] = {}

    def port(number: int) -> dict:
        return ports.setdefault(number, {"port": number})

    for s in _settings(answers, "swxGetCurrentPortSettings"):
        p, speed, duplex = port(s["number"]), s.get("linkSpeed"), s.get("duplex")
        p.update(description=s.get("name", ""), enabled=speed != "DISABLED", speedAuto=speed == "AUTO",
                 duplexAuto=duplex == "AUTO")
        if speed in SPEED_CODES:
            p["speed"] = SPEED_CODES[speed]
        if duplex in ("FULL", "HALF"):
            p["duplex"] = 0 if duplex == "FULL" else 1
    for s in _settings(answers, "swxGetPoeSettings"):
        limit = s.get("maxPowerAllocation")
        poe = {"enabled": limit != "DISABLED", "priority": PRIORITIES.get(s.get("poePriority"), 0)}
        if limit in POE_LIMITS:
            poe.update(thresholdType=2, maxPower=POE_LIMITS[limit])
        elif limit == "AUTO":
            poe["thresholdType"] = 1
        port(s["number"])["poe"] = poe
    for s in status.get("portsStatus", []):
        if not isinstance(s, dict) or not isinstance(s.get("port"), int):
            continue
        speed, draw = s.get("linkSpeed"), round(float(s.get("powerConsumption") or 0) * 10)
        peer = {"connected": speed not in NO_LINK, "poweredByPoe": False, "pdClass": 3 if draw else 0,
                "drawDeciWatts": draw}
        if speed in SPEED_CODES:
            peer["maxSpeed"] = SPEED_CODES[speed]
        if s["port"] <= FRONT_POE_PORTS + 2:
            port(s["port"])["peer"] = peer
    vlans = []
    for v in _settings(answers, "swxGetVlanSettings"):
        vlans.append({"id": v["id"], "name": v.get("name", "")})
        for member in v.get("portMembers", []):
            if not isinstance(member, dict) or member.get("included") not in VLAN_MODES:
                continue
            p = port(member["number"])
            if member["included"] == "ACCESS":
                p.update(vlanMode=1, pvid=v["id"])
            else:
                p["vlanMode"] = 2
                p.setdefault("trunkAllowed", []).append(v["id"])
    members: dict[int, list[int]] = {g: [] for g in range(1, GROUPS + 1)}
    for s in _settings(answers, "swxGetLinkAggregationSettings"):
        if str(s.get("groupId", "")).isdigit() and int(s["groupId"]) in members:
            members[int(s["groupId"])].append(s["number"])
    state = {
        "identity": {"platform": about.get("platform", ""), "beta": about.get("model", "").endswith("-BETA"),
                     "sysinfo": {"sn": about.get("serviceTag", "")}},
        "firmware": {"current": 0, "partitions": [{"version": firmware}, {"version": firmware}]},
        "cloud": {"frequency": answers["dxGetStatusUpdateFrequency"].get("frequency", 60)},
        "network": {"systemName": system.get("systemName", net.get("deviceName", "")),
                    "ip": net.get("deviceIpAddress"), "mask": net.get("deviceSubnetMask"),
                    "gateway": net.get("deviceDefaultGateway"), "dns1": net.get("dnsServer1"),
                    "dns2": net.get("dnsServer2"), "dhcp": bool(net.get("dhcpEnabled")),
                    "mgmtVlan": system.get("managementVlan", 1)},
        "vlans": vlans,
        "groups": [{"group": g, "role": STATIC_GROUP if m else 0, "members": m} for g, m in members.items()],
        "ports": [ports[n] for n in sorted(ports)],
    }
    offset = _offset_minutes(answers["dxGetTimeSettings"].get("timeZone", ""))
    if offset is not None:
        state["time"] = {"offsetMinutes": offset}
    return state


def as_template(answers: dict) -> dict:
    """A fleet template whose every switch looks like this one (its model, firmware, links and PoE)."""
    about, status = answers["dxGetAbout"], answers["swxGetStatus"]
    front = [p for p in status.get("portsStatus", []) if isinstance(p, dict) and p.get("port", 99) <= FRONT_POE_PORTS]
    linked = [p for p in front if p.get("linkSpeed") not in NO_LINK]
    draws = [round(float(p.get("powerConsumption") or 0) * 10) for p in linked]
    powered = [d for d in draws if d]
    period = max(5, int(answers["dxGetStatusUpdateFrequency"].get("frequency") or 60))
    template = {
        "platforms": [about.get("platform", "")],
        "firmware": [about.get("firmware", "")],
        "linkedPorts": [len(linked), len(linked)],
        "speeds": sorted({TEMPLATE_SPEEDS[p["linkSpeed"]] for p in linked if p["linkSpeed"] in TEMPLATE_SPEEDS}) or ["1G"],
        "poeShare": round(len(powered) / len(linked), 3) if linked else 0.0,
        "statusEverySeconds": [period, period],
    }
    if powered:
        template["poeDrawDeciWatts"] = [min(powered), min(300, max(powered))]
    return template

"""A fleet of simulated switches, every one the real agent (docs/fleet.md).

    /usr/bin/python3 -m tools.fleet --count N [--url URL] [--seconds T] [--seed S] [--template FILE]
                                    [--shard I/N] [--start K] [--rate R] [--scenario NAME:VALUE]
                                    [--agent PATH] [--root DIR] [--json FILE]
    /usr/bin/python3 -m tools.fleet --merge A.json B.json ...

Without --url the fleet runs a development cloud service of its own (ws://
on loopback, console and /metrics on a port of their own); the scenarios
blackout, move and drops need that one, since they stop, replace or cut it.
Everything stops by itself after --seconds (and after a scenario's end).
"""

from __future__ import annotations

import argparse
import json
import math
import random
import shutil
import signal
import socket
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

from tools.devcloud import certs

from .plan import PlanError, faulty_numbers, load_template, parse_shard, shard_numbers, switch_plan
from .run import REPO, Fleet, LocalCloud, cpu_seconds, idle_cpu, mem_available_kib, memory, nice_values, write_json

if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

SCENARIOS = {
    "blackout": "the service goes away for VALUE seconds and comes back",
    "move": "every switch moves to a second service, VALUE percent at a time",
    "drops": "the service drops VALUE percent of the connections, chosen at random",
    "fault": "the template's fault is planted on VALUE percent of the switches",
}
NEEDS_OWN_CLOUD = {"blackout", "move", "drops"}
CONNECT_LIMIT = 120.0  # seconds a scenario waits for the fleet to be back


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _scenario(text: str | None) -> tuple[str, float] | None:
    if text is None:
        return None
    name, _, value = text.partition(":")
    if name not in SCENARIOS:
        raise PlanError(f"--scenario {text!r}: known scenarios are " +
                        "; ".join(f"{k}:VALUE ({v})" for k, v in SCENARIOS.items()))
    try:
        number = float(value)
    except ValueError:
        number = math.nan
    if not math.isfinite(number) or number <= 0 or (name != "blackout" and number > 100):
        raise PlanError(f"--scenario {text!r}: VALUE must be a number above 0" +
                        ("" if name == "blackout" else " and at most 100"))
    return name, number


def _backlogs(text: str) -> list[int]:
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: whole numbers, separated by commas") from None
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: each backlog at least 1")
    return values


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
    """One blackout for each listen backlog: the service comes back with it."""
    count, out = len(fleet.records), []
    for backlog in backlogs:
        cloud.stop()
        time.sleep(seconds)
        cloud.backlog = backlog
        back_at = time.monotonic()  # agents retrying connect as soon as it listens, before start() returns
        cloud.start()
        back = fleet.wait_connected(count, CONNECT_LIMIT, since=back_at)
        result = {"away_s": seconds, "backlog": backlog, "all_back_s": None if back is None else round(back, 2),
                  "wave": wave(fleet.connect_times(back_at))}
        if cloud.proc is not None:
            # The new process's CPU so far: its start-up and the whole wave.
            result["service_cpu_s"] = round(cpu_seconds([cloud.proc.pid]), 2)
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


def run_fault(fleet: Fleet, template: dict, percent: float, seed: int) -> dict:
    chosen = faulty_numbers([rec.switch.number for rec in fleet.records], percent / 100, seed)
    for rec in fleet.records:
        if rec.switch.number in chosen:
            write_json(fleet.device_root(rec) / "sim" / "faults.json", template["fault"])
    return {"planted": len(chosen), "fault": template["fault"]}


# -- the run ----------------------------------------------------------------------
def run(args) -> dict:
    template = load_template(args.template)
    index, total = parse_shard(args.shard)
    scenario = _scenario(args.scenario)
    if args.tls and args.url:
        raise PlanError("--tls is for the fleet's own service; with --url the scheme says it (set SSL_CERT_FILE to its CA)")
    if args.client_certs and not args.tls:
        raise PlanError("--client-certs needs --tls: device certificates are presented in wss:// handshakes")
    if scenario and scenario[0] in NEEDS_OWN_CLOUD and args.url:
        raise PlanError(f"--scenario {scenario[0]} stops or cuts the service: run it without --url, against the "
                        "fleet's own development cloud service")
    numbers = shard_numbers(args.count, index, total, args.start)
    switches = [switch_plan(template, args.seed, n) for n in numbers]
    agent = Path(args.agent)
    if not agent.is_file():
        raise PlanError(f"--agent {agent}: no such file (scripts/build.sh plain builds build/tarq-agent)")
    work = Path(args.root) if args.root else Path(tempfile.mkdtemp(prefix="tarq-fleet-"))
    work.mkdir(parents=True, exist_ok=True)
    cloud = None
    clouds: list[LocalCloud] = []  # every service started, all stopped at the end
    tls, env = None, {}
    if args.tls and not args.url:
        d = work / "certs"
        d.mkdir(exist_ok=True)
        ca = certs.make_ca(d, args.tls_key)
        tls, env = certs.sign_server(d, "server", certs.LOCAL_SAN, args.tls_key), {"SSL_CERT_FILE": str(ca)}
    # With --client-certs every switch gets a device certificate of its own
    # from the fleet's CA, and the service demands one.
    client_ca = work / "certs" / "ca.pem" if args.client_certs else None

    def local_cloud(name: str) -> LocalCloud:
        started = LocalCloud(_free_port(), _free_port(), _free_port(), work / f"{name}.log", tls, args.backlog[0],
                             args.max_handshakes, client_ca)
        clouds.append(started)
        started.start()
        return started

    if not args.url:
        cloud = local_cloud("devcloud")
        print(f"fleet: development cloud service at {cloud.url}, console http://127.0.0.1:{cloud.console_port}/",
              flush=True)
    url = args.url or cloud.url
    available_before = mem_available_kib()
    fleet = Fleet(agent, url, work, switches, env, args.nice)
    fleet.prepare(client_ca.parent if client_ca else None, args.tls_key)
    print(f"fleet: starting {len(switches)} switches (shard {index}/{total}, numbers {numbers.start}-"
          f"{numbers.stop - 1}) against {url}, {args.rate or 'all'} a second", flush=True)
    summary: dict = {"shard": f"{index}/{total}", "url": url, "seed": args.seed}

    def run_scenario(name: str, value: float) -> None:
        nonlocal cloud
        if name == "blackout":
            summary["blackout"] = run_blackout(fleet, cloud, value, args.backlog[1:] or args.backlog)
        elif name == "move":
            target = local_cloud("devcloud-target")
            summary["move"] = run_move(fleet, cloud, target, value)
            cloud.stop()
            cloud = target  # the one whose figures count from now on
        elif name == "drops":
            summary["drops"] = run_drops(fleet, cloud, value, args.seed)
        else:
            summary["fault"] = run_fault(fleet, template, value, args.seed)

    try:
        fleet.start(args.rate)
        up = fleet.wait_connected(len(switches), max(60.0, len(switches) / (args.rate or 1e9) + 60), since=fleet.started_at)
        summary["all_connected_s"] = None if up is None else round(up, 2)
        if cloud is not None and cloud.proc is not None:
            # What the start cost the service: with the connections it took, its CPU for one.
            summary["service_start_cpu_s"] = round(cpu_seconds([cloud.proc.pid]), 2)
        print(f"fleet: all {len(switches)} connected {up:.1f} s after the start" if up is not None else
              f"fleet: only {fleet.snapshot()['connected']} of {len(switches)} connected", flush=True)
        if scenario:
            name, value = scenario
            print(f"fleet: scenario {name}:{value:g} - {SCENARIOS[name]}", flush=True)
            try:
                run_scenario(name, value)
            except (OSError, ValueError) as exc:
                # The figures of the fleet itself are still worth having.
                summary["scenario_error"] = f"{type(exc).__name__}: {exc}"
                print(f"fleet: scenario {name} failed: {summary['scenario_error']}", file=sys.stderr, flush=True)
        left = args.seconds - (time.monotonic() - fleet.started_at)
        window = min(10.0, max(2.0, left))
        if left > window:
            time.sleep(left - window)
        pids = fleet.pids()
        groups = {"switches": pids}
        if cloud is not None and cloud.proc is not None:
            groups["service"] = [cloud.proc.pid]
        summary["idle_cpu"] = idle_cpu(groups, window)
        summary["nice"] = {name: nice_values(members) for name, members in groups.items()}
        summary["memory"] = memory(pids)
        drop = available_before - mem_available_kib()
        summary["memory"]["machine_available_drop_kib"] = drop
        summary["memory"]["machine_drop_kib_per_switch"] = round(drop / max(1, len(pids)), 1)
        if cloud is not None and cloud.proc is not None:
            summary["service_memory"] = memory([cloud.proc.pid])
        summary.update(fleet.snapshot())
        if cloud is not None:
            try:
                summary["service_metrics"] = cloud.metrics()
            except OSError as exc:
                summary["service_metrics_error"] = f"{type(exc).__name__}: {exc}"
    finally:
        fleet.stop()
        for each in clouds:
            each.stop()
        if not args.root and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    summary["exits"] = dict(Counter(str(rec.exit_code) for rec in fleet.records))
    # What the first few switches that did not exit cleanly said last.
    summary["bad_exits"] = {rec.switch.mac: rec.tail[-5:] for rec in fleet.records if rec.exit_code != 0}
    summary["bad_exits"] = dict(list(summary["bad_exits"].items())[:3])
    return summary


def merge(summaries: list[dict]) -> dict:
    """One fleet's figures from its shards' summaries."""
    out = {"shards": [s.get("shard") for s in summaries]}
    for key in ("switches", "connected", "ever_connected", "sent_status"):
        out[key] = sum(s.get(key, 0) for s in summaries)
    times = [s.get("all_connected_s") for s in summaries]
    out["all_connected_s"] = None if None in times else max(times, default=0.0)
    for key in ("reconnects", "failures", "exits"):
        total = Counter()
        for s in summaries:
            total.update(s.get(key, {}))
        out[key] = dict(total)
    mem = [s.get("memory", {}) for s in summaries]
    processes = sum(m.get("processes", 0) for m in mem)
    pss = sum(m.get("pss_kib", 0) for m in mem)
    threads = sum(m.get("threads", 0) for m in mem)
    out["memory"] = {"processes": processes, "pss_kib": pss, "pss_kib_per_switch": round(pss / max(1, processes), 1),
                     "threads": threads, "threads_per_switch": round(threads / max(1, processes), 1)}
    cpu = sum(s.get("idle_cpu", {}).get("switches", {}).get("core_percent", 0.0) for s in summaries)
    out["idle_cpu"] = {"switches": {"core_percent": round(cpu, 3), "core_percent_each": round(cpu / max(1, processes), 4)}}
    return out


def report(summary: dict) -> str:
    """The summary for people; the JSON (--json) has everything."""
    lines = []
    shown = {k: v for k, v in summary.items() if k not in ("service_metrics",)}
    for key, value in shown.items():
        if key in ("blackout", "drops"):
            value = [{k: ({n: x for n, x in v.items() if n != "per_second"} if k == "wave" else v)
                      for k, v in one.items()} for one in (value if isinstance(value, list) else [value])]
        lines.append(f"  {key}: {json.dumps(value)}")
    metrics = summary.get("service_metrics")
    if metrics:
        wanted = ("tarq_devcloud_devices_connected ", "tarq_devcloud_connections_total",
                  "tarq_devcloud_connection_closes_total", "tarq_devcloud_notifications_total",
                  "tarq_devcloud_request_errors_total")
        lines += ["  service: " + line for line in metrics.splitlines() if line.startswith(wanted)]
    return "\n".join(lines)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m tools.fleet", description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, help="switches in the whole fleet (all shards)")
    p.add_argument("--url", help="the service to connect to (default: one of the fleet's own)")
    p.add_argument("--seconds", type=float, default=60.0, help="how long the fleet runs (default 60)")
    p.add_argument("--seed", type=int, default=1, help="varies the switches; the same seed, the same fleet")
    p.add_argument("--template", help="JSON file of what varies between switches (docs/fleet.md)")
    p.add_argument("--shard", default="0/1", help="I/N: run slice I (from 0) of N of the fleet")
    p.add_argument("--start", type=int, default=0, help="number of the fleet's first switch (its MAC and root)")
    p.add_argument("--rate", type=float, default=50.0, help="switches started a second (0: all at once)")
    p.add_argument("--scenario", help="NAME:VALUE, one of: " + ", ".join(SCENARIOS))
    p.add_argument("--tls", action="store_true", help="the fleet's own service speaks wss:// (a test CA of its own)")
    p.add_argument("--tls-key", choices=sorted(certs.KEY_TYPES), default="rsa",
                   help="with --tls, the test certificates' keys: rsa (RSA-2048) or ec (ECDSA P-256)")
    p.add_argument("--client-certs", action="store_true",
                   help="with --tls, every switch presents a device certificate of its own and the service "
                        "requires one (--client-ca)")
    p.add_argument("--backlog", type=_backlogs, default=[4096],
                   help="listen backlog of the fleet's own service (4096); with blackout, B1,B2,...: the service "
                        "starts with B1 and comes back from one blackout for each later value")
    p.add_argument("--max-handshakes", type=int, metavar="N",
                   help="TLS handshakes the fleet's own wss:// service runs at once (its default unless given; "
                        "0: no bound)")
    p.add_argument("--nice", type=int, default=10, choices=range(0, 20), metavar="0..19",
                   help="the agents' nice value (10): a service on the same cores then keeps up with them")
    p.add_argument("--agent", default=str(REPO / "build" / "tarq-agent"), help="the agent binary")
    p.add_argument("--root", help="folder for the device roots (default: a temporary one, removed at the end)")
    p.add_argument("--keep", action="store_true", help="keep the temporary device roots")
    p.add_argument("--json", help="write the summary to this file as JSON")
    p.add_argument("--merge", nargs="+", metavar="FILE", help="print one fleet's figures from shards' --json files")
    return p


def _interrupt(*_) -> None:
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # SIGTERM (a pod's end, a test's timeout) stops the agents like Ctrl-C does: they run in
    # sessions of their own and would outlive the fleet otherwise.
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        if args.merge:
            summary = merge([json.loads(Path(f).read_text()) for f in args.merge])
        else:
            if args.count is None or args.count < 1:
                raise PlanError("--count N: how many switches, at least 1")
            if args.rate < 0 or args.seconds <= 0:
                raise PlanError("--rate must be 0 or more and --seconds above 0")
            summary = run(args)
    except PlanError as exc:
        print(f"fleet: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("fleet: interrupted; every agent and service it started is stopped", file=sys.stderr)
        return 130
    except (OSError, ValueError) as exc:
        print(f"fleet: {exc}", file=sys.stderr)
        return 1
    print("fleet: summary\n" + report(summary), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A fleet of simulated switches, every one the real agent (docs/fleet.md).

    /usr/bin/python3 -m tools.fleet --count N [--url URL] [--seconds T] [--seed S] [--template FILE]
                                    [--shard I/N] [--start K] [--rate R] [--scenario NAME:VALUE | --steps FILE]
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
import shutil
import signal
import socket
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

from tools.devcloud import certs

from .agentstate import Reporter, fleet_report
from .plan import PlanError, load_template, parse_shard, shard_numbers, switch_plan
from .run import REPO, Fleet, LocalCloud, cpu_seconds, idle_cpu, mem_available_kib, memory, nice_values
from .scenarios import (NEEDS_OWN_CLOUD, SCENARIOS, load_steps, parse_step, run_blackout, run_cutoff, run_drops,
                        run_fault, run_move, run_wait)

if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _backlogs(text: str) -> list[int]:
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: whole numbers, separated by commas") from None
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: each backlog at least 1")
    return values


# -- the run ----------------------------------------------------------------------
def run(args) -> dict:
    template = load_template(args.template)
    index, total = parse_shard(args.shard)
    if args.scenario and args.steps:
        raise PlanError("--scenario and --steps: give one (a steps file may hold a single step)")
    try:
        steps = [parse_step(args.scenario)] if args.scenario else []
    except PlanError as exc:
        raise PlanError(f"--scenario {exc}") from None
    steps = load_steps(args.steps) if args.steps else steps
    if args.timeline and args.url:
        raise PlanError("--timeline is written by the fleet's own service: run it without --url (or give that "
                        "service serve --timeline FILE)")
    if args.tls and args.url:
        raise PlanError("--tls is for the fleet's own service; with --url the scheme says it (set SSL_CERT_FILE to its CA)")
    if args.client_certs and not args.tls:
        raise PlanError("--client-certs needs --tls: device certificates are presented in wss:// handshakes")
    for name, _ in steps:
        if name in NEEDS_OWN_CLOUD and args.url:
            raise PlanError(f"{'--scenario' if args.scenario else '--steps'} {name} stops or cuts the service: run it "
                            "without --url, against the fleet's own development cloud service")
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
                             args.max_handshakes, work / f"{name}.timeline.jsonl" if args.timeline else None,
                             client_ca)
        clouds.append(started)
        started.start()
        return started

    if not args.url:
        cloud = local_cloud("devcloud")
        print(f"fleet: development cloud service at {cloud.url}, console http://127.0.0.1:{cloud.console_port}/,"
              f" control port {cloud.control_port} (devcloud call/watch --control-port {cloud.control_port})",
              flush=True)
    url = args.url or cloud.url
    available_before = mem_available_kib()
    fleet = Fleet(agent, url, work, switches, env, args.nice)
    fleet.prepare(client_ca.parent if client_ca else None, args.tls_key)
    print(f"fleet: starting {len(switches)} switches (shard {index}/{total}, numbers {numbers.start}-"
          f"{numbers.stop - 1}) against {url}, {args.rate or 'all'} a second", flush=True)
    summary: dict = {"shard": f"{index}/{total}", "url": url, "seed": args.seed}

    def run_step(name: str, value: float) -> dict:
        nonlocal cloud
        if name == "blackout":
            return run_blackout(fleet, cloud, value, args.backlog[1:] or args.backlog)
        if name == "move":
            target = local_cloud("devcloud-target")
            print(f"fleet: moving to a second service at {target.url}, console http://127.0.0.1:"
                  f"{target.console_port}/, control port {target.control_port} (devcloud call/watch "
                  f"--control-port {target.control_port})", flush=True)
            result = run_move(fleet, cloud, target, value)
            cloud.stop()
            cloud = target  # the one whose figures count from now on
            return result
        if name == "drops":
            return run_drops(fleet, cloud, value, args.seed)
        if name == "wait":
            return run_wait(value)
        if name == "cutoff":
            return run_cutoff(fleet, cloud, value, args.seed)
        return run_fault(fleet, template, value, args.seed)

    reporter = None
    if cloud is not None:
        # The agents' own view (their state files) into the service's /metrics, whichever service is current.
        reporter = Reporter(lambda: [fleet.device_root(rec) for rec in fleet.records],
                            lambda report: cloud.report_agents(report)).start()
    try:
        fleet.start(args.rate)
        up = fleet.wait_connected(len(switches), max(60.0, len(switches) / (args.rate or 1e9) + 60), since=fleet.started_at)
        summary["all_connected_s"] = None if up is None else round(up, 2)
        if cloud is not None and cloud.proc is not None:
            # What the start cost the service: with the connections it took, its CPU for one.
            summary["service_start_cpu_s"] = round(cpu_seconds([cloud.proc.pid]), 2)
        print(f"fleet: all {len(switches)} connected {up:.1f} s after the start" if up is not None else
              f"fleet: only {fleet.snapshot()['connected']} of {len(switches)} connected", flush=True)
        for number, (name, value) in enumerate(steps, 1):
            print(f"fleet: {'step ' + str(number) + ' ' if args.steps else 'scenario '}{name}:{value:g} - "
                  f"{SCENARIOS[name]}", flush=True)
            began = time.monotonic() - fleet.started_at
            try:
                result = run_step(name, value)
            except (OSError, ValueError) as exc:
                # The figures of the fleet itself are still worth having.
                summary["scenario_error"] = f"{type(exc).__name__}: {exc}"
                print(f"fleet: scenario {name} failed: {summary['scenario_error']}", file=sys.stderr, flush=True)
                break
            if args.steps:
                summary.setdefault("steps", []).append(
                    {"step": f"{name}:{value:g}", "began_s": round(began, 2), name: result})
            else:
                summary[name] = result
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
        summary["agent_states"] = fleet_report(fleet.device_root(rec) for rec in fleet.records)
        if cloud is not None:
            try:
                summary["service_metrics"] = cloud.metrics()
            except OSError as exc:
                summary["service_metrics_error"] = f"{type(exc).__name__}: {exc}"
    finally:
        if reporter is not None:
            reporter.stop()
        fleet.stop()
        for each in clouds:
            each.stop()
        if args.timeline:
            write_timeline(args.timeline, [each.timeline for each in clouds])
        if not args.root and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    summary["exits"] = dict(Counter(str(rec.exit_code) for rec in fleet.records))
    # What the first few switches that did not exit cleanly said last.
    summary["bad_exits"] = {rec.switch.mac: rec.tail[-5:] for rec in fleet.records if rec.exit_code != 0}
    summary["bad_exits"] = dict(list(summary["bad_exits"].items())[:3])
    return summary


def write_timeline(path: str, parts: list[Path]) -> None:
    """The services' timelines (the first and, after a move, the second) as one, in time order."""
    lines = []
    for part in parts:
        if part.exists():
            lines += [(json.loads(text).get("t", 0), text) for text in part.read_text().splitlines() if text.strip()]
    lines.sort(key=lambda pair: pair[0])
    Path(path).write_text("".join(text + "\n" for _, text in lines))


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
    p.add_argument("--steps", metavar="FILE",
                   help='several scenarios one after another: a JSON list such as ["blackout:15", "move:10", "fault:5"]')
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
    p.add_argument("--timeline", metavar="FILE", help="write the run's timeline (every connection, request, answer "
                                                      "and notification, per switch) to FILE as JSON lines")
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

"""Summarise or compare fleet runs' timelines (JSON lines written by
`serve --timeline` or `python3 -m tools.fleet --timeline FILE`).

    /usr/bin/python3 -m tools.fleet.timeline summary RUN.jsonl [--device MAC] [--json]
    /usr/bin/python3 -m tools.fleet.timeline compare A.jsonl B.jsonl [--json]

A summary counts switches, connections and reconnections, closes by code,
requests by method, answers, errors by code, notifications and their
elements by method, and the round trips' percentiles by method; with
--device it is one switch's, followed by its lines in order. A comparison
prints every figure of two summaries side by side with the change.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections import Counter, defaultdict
from pathlib import Path
from typing import Iterable, Iterator


def read(path: str) -> Iterator[dict]:
    """The lines of a timeline; a line that is not a JSON object (a run cut off mid-line) is skipped."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if isinstance(line, dict):
                yield line


def _percentiles(values: list[float]) -> dict:
    ordered = sorted(values)
    pick = lambda q: round(ordered[min(len(ordered) - 1, int(q * len(ordered)))], 6)  # noqa: E731
    return {"count": len(ordered), "p50_s": pick(0.5), "p90_s": pick(0.9), "max_s": round(ordered[-1], 6)}


def summarise(lines: Iterable[dict], device: str | None = None) -> dict:
    devices, times = set(), []
    kinds, closes, requests, errors = Counter(), Counter(), Counter(), Counter()
    notifications, elements = Counter(), Counter()
    connected_devices: set = set()
    rtts: dict = defaultdict(list)
    for line in lines:
        if device is not None and line.get("device") != device:
            continue
        kind = line.get("kind")
        kinds[kind] += 1
        if isinstance(line.get("t"), (int, float)):
            times.append(line["t"])
        if line.get("device"):
            devices.add(line["device"])
        if kind == "connected":
            connected_devices.add(line.get("device"))
        elif kind == "disconnected":
            closes[str(line.get("close_code"))] += 1
        elif kind == "request":
            requests[str(line.get("method"))] += 1
        elif kind == "error":
            errors[str(line.get("code"))] += 1
        elif kind == "notification":
            notifications[str(line.get("method"))] += 1
            elements[str(line.get("method"))] += line.get("elements") or 0
        if isinstance(line.get("rtt_s"), (int, float)) and line.get("method"):
            rtts[line["method"]].append(line["rtt_s"])
    return {
        "switches": len(devices),
        "span_s": round(max(times) - min(times), 3) if times else 0.0,
        "connections": kinds["connected"],
        "reconnections": kinds["connected"] - len(connected_devices),
        "closes": dict(sorted(closes.items())),
        "refused": kinds["refused"],
        "requests": dict(sorted(requests.items())),
        "answers": kinds["answer"],
        "errors": dict(sorted(errors.items())),
        "notifications": dict(sorted(notifications.items())),
        "notification_elements": dict(sorted(elements.items())),
        "round_trip": {m: _percentiles(v) for m, v in sorted(rtts.items())},
    }


def _flat(value, prefix: str = "") -> dict:
    if isinstance(value, dict):
        out = {}
        for key, inner in value.items():
            out.update(_flat(inner, f"{prefix}.{key}" if prefix else str(key)))
        return out
    return {prefix: value}


def compare(a: dict, b: dict) -> list[tuple[str, object, object, str]]:
    """(figure, in A, in B, change) for every figure of either summary."""
    fa, fb = _flat(a), _flat(b)
    rows = []
    for key in sorted(set(fa) | set(fb)):
        x, y = fa.get(key), fb.get(key)
        change = ""
        if isinstance(x, (int, float)) and isinstance(y, (int, float)) and x != y:
            change = f"{y - x:+g}" + (f" ({(y - x) / x * 100:+.0f}%)" if x else "")
        elif x != y:
            change = "differs"
        rows.append((key, x, y, change))
    return rows


def describe(line: dict) -> str:
    extra = " ".join(f"{k}={line[k]}" for k in ("method", "id", "code", "elements", "rtt_s", "close_code", "remote")
                     if line.get(k) is not None)
    return f"{line.get('t', 0):.3f}  {line.get('device') or '-'}  #{line.get('connection')}  {line.get('kind')}  {extra}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tools.fleet.timeline", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    one = sub.add_parser("summary", help="what happened in one run (or to one switch)")
    one.add_argument("file")
    one.add_argument("--device", help="one switch's summary and its lines")
    one.add_argument("--json", action="store_true")
    two = sub.add_parser("compare", help="two runs' figures side by side")
    two.add_argument("a")
    two.add_argument("b")
    two.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    try:
        if args.command == "summary":
            summary = summarise(read(args.file), args.device)
            if args.json:
                print(json.dumps(summary, indent=1))
            else:
                for key, value in summary.items():
                    print(f"{key}: {json.dumps(value)}")
                if args.device:
                    for line in read(args.file):
                        if line.get("device") == args.device:
                            print(describe(line))
        else:
            rows = compare(summarise(read(args.a)), summarise(read(args.b)))
            if args.json:
                print(json.dumps([{"figure": k, "a": x, "b": y, "change": c} for k, x, y, c in rows], indent=1))
            else:
                width = max(len(k) for k, *_ in rows)
                print(f"{'figure':<{width}}  {Path(args.a).name:>14}  {Path(args.b).name:>14}  change")
                for key, x, y, change in rows:
                    print(f"{key:<{width}}  {str(x):>14}  {str(y):>14}  {change}")
    except OSError as exc:
        print(f"timeline: {exc.filename}: {exc.strerror or exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

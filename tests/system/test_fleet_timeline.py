"""Timelines of fleet runs, summarised and compared, from small fixtures:
the figures people read off two runs (connections, reconnections, errors,
round trips) and one switch's own lines."""

import json
import subprocess
import sys

from conftest import REPO

from tools.fleet.timeline import compare, summarise

A = [
    {"t": 1.0, "device": "m1", "kind": "connected", "connection": 1},
    {"t": 1.1, "device": "m2", "kind": "connected", "connection": 1},
    {"t": 2.0, "device": "m1", "kind": "request", "connection": 1, "method": "dxGetAbout", "id": "dc-1"},
    {"t": 2.5, "device": "m1", "kind": "answer", "connection": 1, "method": "dxGetAbout", "id": "dc-1", "rtt_s": 0.5},
    {"t": 3.0, "device": "m2", "kind": "notification", "connection": 1, "method": "dsLogStatusUpdates", "elements": 2},
]
B = A + [
    {"t": 4.0, "device": "m1", "kind": "disconnected", "connection": 1, "close_code": 1005},
    {"t": 5.0, "device": "m1", "kind": "connected", "connection": 2},
    {"t": 6.0, "device": "m2", "kind": "error", "connection": 1, "id": None, "code": 8},
]


def test_summary_counts_what_happened_and_to_whom():
    s = summarise(B)
    assert (s["switches"], s["connections"], s["reconnections"], s["closes"]) == (2, 3, 1, {"1005": 1})
    assert s["requests"] == {"dxGetAbout": 1} and s["answers"] == 1 and s["errors"] == {"8": 1}
    assert s["notification_elements"] == {"dsLogStatusUpdates": 2} and s["span_s"] == 5.0
    assert s["round_trip"]["dxGetAbout"] == {"count": 1, "p50_s": 0.5, "p90_s": 0.5, "max_s": 0.5}
    assert summarise(B, "m2")["switches"] == 1 and summarise(B, "m2")["connections"] == 1


def test_compare_and_the_command_line(tmp_path):
    rows = {k: (x, y, c) for k, x, y, c in compare(summarise(A), summarise(B))}
    assert rows["connections"] == (2, 3, "+1 (+50%)") and rows["errors.8"] == (None, 1, "differs")
    assert rows["requests.dxGetAbout"] == (1, 1, "")
    for name, lines in (("a.jsonl", A), ("b.jsonl", B)):
        # A run cut off mid-line leaves half a line at the end: it is skipped.
        (tmp_path / name).write_text("".join(json.dumps(x) + "\n" for x in lines) + '{"t": 9, "dev')
    run = lambda *argv: subprocess.run([sys.executable, "-m", "tools.fleet.timeline", *argv], cwd=REPO,
                                       capture_output=True, text=True, timeout=30)
    out = run("compare", str(tmp_path / "a.jsonl"), str(tmp_path / "b.jsonl")).stdout
    assert any(line.split()[:4] == ["reconnections", "0", "1", "+1"] for line in out.splitlines()), out
    one = run("summary", str(tmp_path / "b.jsonl"), "--device", "m1").stdout.splitlines()
    assert "connections: 2" in one and sum(" m1 " in line for line in one) == 5
    missing = run("summary", str(tmp_path / "none.jsonl"))
    assert missing.returncode == 2 and "none.jsonl" in missing.stderr

"""Fleets of real agents: twenty through a service blackout, and four shards
of one fleet against one service, merged."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import REPO, agent_binary
from prometheus_client.openmetrics.parser import text_string_to_metric_families

from tools.fleet.__main__ import merge
from tools.fleet.plan import faulty_numbers, load_template, mac_of, switch_plan

# Fast enough to see every switch report within the run.
TEMPLATE = {"statusEverySeconds": [5, 5], "logEverySeconds": [2, 4]}


@pytest.fixture
def fleet_cmd(tmp_path):
    if not os.access(agent_binary(), os.X_OK):
        pytest.skip(f"agent binary {agent_binary()} not built")
    template = tmp_path / "template.json"
    template.write_text(json.dumps(TEMPLATE))

    def command(*args: str, name: str = "summary") -> tuple[list[str], object]:
        out = tmp_path / f"{name}.json"
        return [sys.executable, "-m", "tools.fleet", "--agent", str(agent_binary()), "--template", str(template),
                "--json", str(out), *args], out

    return command


def test_twenty_switches_come_back_after_a_blackout(fleet_cmd):
    argv, out = fleet_cmd("--count", "20", "--seconds", "30", "--scenario", "blackout:5")
    started = time.monotonic()
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stdout + done.stderr
    s = json.loads(out.read_text())
    assert s["all_connected_s"] is not None
    (blackout,) = s["blackout"]
    assert blackout["all_back_s"] is not None and blackout["all_back_s"] < 30, blackout
    assert blackout["wave"]["connections"] == 20
    # Every switch saw the service go away (1001 on its shutdown) and came back once; no other reconnects.
    assert s["reconnects"] == {"closed by the service (code 1001)": 20}
    assert s["connected"] == 20 and s["sent_status"] == 20
    assert s["memory"]["processes"] == 20 and 0 < s["memory"]["pss_kib_per_switch"] < 20 * 1024
    assert s["exits"] == {"0": 20}  # stopped cleanly
    # The agents yield the cores to the service, so that its pings and handshakes keep up with a big fleet.
    assert s["nice"] == {"switches": [10], "service": [0]}
    samples = {(x.name, tuple(x.labels.items())): x.value
               for f in text_string_to_metric_families(s["service_metrics"]) for x in f.samples}
    assert samples[("tarq_devcloud_devices_connected", ())] == 20
    # The agents' port went away, not the service: it knows every switch from before, and its console answered.
    assert samples[("tarq_devcloud_connections_total", (("kind", "first"),))] == 20
    assert samples[("tarq_devcloud_connections_total", (("kind", "reconnect"),))] == 20
    assert samples[("tarq_devcloud_connection_closes_total", (("cause", "no_status"),))] == 20
    assert blackout["console_answered_while_away"] >= 3
    # The agents' own count of the same, from their state files, reported to the service.
    assert s["agent_states"]["reconnects"]["service"] == 20 and s["agent_states"]["failures"] == {"refused": 20}
    assert samples[("tarq_devcloud_agent_reconnects", (("cause", "service"),))] == 20
    assert samples[("tarq_devcloud_agents_last_failure", (("reason", "refused"),))] == 20
    assert "control port" in done.stdout
    assert "fleet: summary" in done.stdout
    print(f"fleet of 20 with a 5 s blackout took {time.monotonic() - started:.0f} s")


def test_a_steps_file_runs_a_blackout_a_move_and_faults_in_order(fleet_cmd, tmp_path):
    steps = tmp_path / "steps.json"
    steps.write_text(json.dumps(["blackout:3", "move:50", "wait:1", "fault:20"]))
    timeline = tmp_path / "run.jsonl"
    argv, out = fleet_cmd("--count", "10", "--start", "5000", "--seconds", "45", "--steps", str(steps),
                          "--timeline", str(timeline))
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stdout + done.stderr
    s = json.loads(out.read_text())
    assert [step["step"] for step in s["steps"]] == ["blackout:3", "move:50", "wait:1", "fault:20"]
    assert [step["began_s"] for step in s["steps"]] == sorted(step["began_s"] for step in s["steps"])
    blackout, move, _, fault = (step[step["step"].split(":")[0]] for step in s["steps"])
    assert blackout[0]["all_back_s"] is not None and blackout[0]["wave"]["connections"] == 10
    assert [m["switches"] for m in move["steps"]] == [5, 5] and move["on_target"] == 10
    assert fault["planted"] == len(faulty_numbers(list(range(5000, 5010)), 0.2, 1)) > 0
    assert "step 2 move:50" in done.stdout and "moving to a second service" in done.stdout
    # The figures are the second service's: every switch came to it once, the faulty ones report the fault.
    samples = {(x.name, tuple(x.labels.items())): x.value
               for f in text_string_to_metric_families(s["service_metrics"]) for x in f.samples}
    assert samples[("tarq_devcloud_connections_total", (("kind", "first"),))] == 10
    assert samples[("tarq_devcloud_request_errors_total", (("code", "8"),))] >= fault["planted"]
    # The timeline holds both services' lines: the first start, the return from the blackout, the move.
    summary = json.loads(subprocess.run([sys.executable, "-m", "tools.fleet.timeline", "summary", str(timeline),
                                         "--json"], cwd=REPO, capture_output=True, text=True, timeout=30).stdout)
    assert summary["switches"] == 10 and summary["connections"] == 30 and summary["reconnections"] == 20
    assert summary["requests"]["dxSetCloudServerUrl"] == 10 and summary["answers"] >= 10
    assert summary["errors"]["8"] >= fault["planted"] and summary["notifications"]["dsLogStatusUpdates"] > 10
    assert summary["round_trip"]["dxSetCloudServerUrl"]["count"] == 10


def test_four_shards_run_one_fleet_against_one_service(devcloud, fleet_cmd):
    runs = []
    for index in range(4):
        argv, out = fleet_cmd("--count", "20", "--start", "1000", "--shard", f"{index}/4", "--url", devcloud.url,
                              "--seconds", "12", name=f"shard{index}")
        runs.append((subprocess.Popen(argv, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
                     out))
    # Each switch is the one the template and seed made: its platform name, firmware and links.
    for number in (1000, 1007, 1019):
        mac, plan = mac_of(number), switch_plan(load_template(None) | TEMPLATE, 1, number)
        devcloud.wait_for_device(mac, timeout=60)
        about = devcloud.call(mac, "dxGetAbout")["result"]
        assert (about["platform"], about["firmware"]) == (plan.platform, plan.firmware)
        status = devcloud.wait_for_status_updates(mac, 1, timeout=20)[0]
        linked = {p["port"] for p in status["portsStatus"] if p["linkSpeed"] not in ("NOT CONNECTED", "DISABLED")}
        assert linked == {p["port"] for p in plan.state["ports"] if p["peer"]["connected"]}
    for proc, _ in runs:
        output, _ = proc.communicate(timeout=120)
        assert proc.returncode == 0, output
    merged = merge([json.loads(out.read_text()) for _, out in runs])
    assert merged["switches"] == 20 and merged["ever_connected"] == 20 and merged["exits"] == {"0": 20}
    assert merged["shards"] == ["0/4", "1/4", "2/4", "3/4"]
    # Together they are exactly switches 1000-1019, each on the service once.
    assert {e.device for e in devcloud.events(kinds=("connected",))} == \
        {mac_of(n) for n in range(1000, 1020)}
    assert all(devcloud.connection_count(mac_of(n)) == 1 for n in range(1000, 1020))


def test_a_fleet_with_device_certificates_connects_every_switch_by_its_own(fleet_cmd, tmp_path):
    argv, out = fleet_cmd("--count", "3", "--seconds", "8", "--tls", "--tls-key", "ec", "--client-certs",
                          "--root", str(tmp_path / "roots"))
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    s = json.loads(out.read_text())
    assert s["connected"] == 3, s
    subjects = set()
    for key in (tmp_path / "roots").glob("*/etc/tarq/client.key"):
        assert key.stat().st_mode & 0o077 == 0
        cert = key.with_name("client.pem").read_text()
        subjects.add(subprocess.run(["openssl", "x509", "-noout", "-subject"], input=cert, capture_output=True,
                                    text=True, check=True).stdout.strip())
    assert subjects == {f"subject=CN = {mac_of(n)}" for n in range(3)}


@pytest.mark.parametrize("args,complaint", [
    (["--count", "0"], "--count"),
    (["--count", "5", "--shard", "4/4"], "--shard"),
    (["--count", "5", "--scenario", "flood:5"], "known scenarios"),
    (["--count", "5", "--scenario", "move:150"], "at most 100"),
    (["--count", "5", "--url", "ws://127.0.0.1:1/", "--scenario", "blackout:5"], "without --url"),
    (["--count", "5", "--steps", "/nonexistent/steps.json"], "--steps /nonexistent/steps.json"),
    (["--count", "5", "--steps", "/dev/null", "--scenario", "wait:1"], "give one"),
    (["--count", "5", "--url", "ws://127.0.0.1:1/", "--timeline", "/dev/null"], "without --url"),
    (["--count", "5", "--client-certs"], "--client-certs needs --tls"),
])
def test_fleet_refuses_a_bad_command_line(fleet_cmd, args, complaint):
    argv, _ = fleet_cmd(*args)
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and complaint in done.stderr


def _agents_alive(mac: str) -> int:
    alive = 0
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            alive += mac.encode() in cmdline.read_bytes()
        except OSError:
            pass
    return alive


def test_sigterm_stops_every_agent_the_fleet_started(fleet_cmd):
    argv, _ = fleet_cmd("--count", "5", "--start", "4000", "--seconds", "120")
    proc = subprocess.Popen(argv, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in proc.stdout:
            if "connected" in line:
                break
        assert _agents_alive(mac_of(4000)) == 1
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130 and "interrupted" in out
    assert sum(_agents_alive(mac_of(n)) for n in range(4000, 4005)) == 0


def test_switches_cut_off_by_a_change_roll_it_back_and_come_back(fleet_cmd):
    argv, out = fleet_cmd("--count", "4", "--seconds", "35", "--scenario", "cutoff:50")
    env = {**os.environ, "TARQ_SIM_ROLLBACK_SECONDS": "3"}
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, timeout=150, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    cutoff = json.loads(out.read_text())["cutoff"]
    assert cutoff["cut_off"] == 2 and cutoff["seen_down"] == 2 and cutoff["back"] == 2, cutoff
    # The 3-second window, then the agent's next attempt 10 s after the failed one.
    assert cutoff["all_back_s"] is not None and cutoff["all_back_s"] < 25, cutoff
    assert cutoff["wave"]["connections"] == 2

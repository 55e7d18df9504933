#!/usr/bin/python3
"""A guided tour of the Tarq agent on a simulated switch.

Starts the development cloud service on 127.0.0.1 (free ports), a simulated
switch under a fresh temporary device root and the agent, then calls the
requests this build answers and shows what comes back. Requests the agent
does not offer yet (-32601) are skipped without fuss.

    /usr/bin/python3 tools/demo.py            # the tour, then everything is stopped and removed
    /usr/bin/python3 tools/demo.py --keep     # the tour, then it all keeps running until Ctrl-C
    /usr/bin/python3 tools/demo.py --device-certificate   # over wss://, the switch presenting its own certificate

Run scripts/build.sh first (scripts/demo.sh does both). $TARQ_AGENT names
another agent binary.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

REPO = Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from tools.devcloud import CallTimeout, DevCloud, DeviceNotConnected  # noqa: E402
from tools.devcloud.console import Console  # noqa: E402
from tools.devcloud.control import ControlServer  # noqa: E402
from tools import fwimage  # noqa: E402
from tools.devcloud import certs  # noqa: E402

DEFAULT_MAC = "00:11:22:33:44:55"
CONNECT_TIMEOUT = 20.0  # the agent retries every 10 s; one retry is allowed for
CALL_TIMEOUT = 10.0
STATUS_PERIOD = 5  # seconds between status updates during the tour
NOTIFICATIONS_SHOWN = 3
WIDTH = 100
NOT_AVAILABLE = -32601
# The tour's cut-off change is rolled back this long after the connection
# drops (10 minutes on a switch); the changes that keep the cloud are
# confirmed after CONFIRM_SECONDS.
ROLLBACK_SECONDS = 5
CONFIRM_SECONDS = 5


def agent_binary() -> Path:
    return Path(os.environ.get("TARQ_AGENT") or REPO / "build" / "tarq-agent").resolve()


# -- showing JSON ---------------------------------------------------------------
def compact(value: Any, indent: int = 0) -> str:
    """Pretty JSON that stays short: whatever fits on a line stays on one, and
    a list of short items is packed several to a line. The first line is not
    indented (it follows whatever the caller printed); the others are, to
    `indent` plus their depth."""
    flat = json.dumps(value, ensure_ascii=False, separators=(", ", ": "))
    if indent + len(flat) <= WIDTH or not isinstance(value, (dict, list)) or not value:
        return flat
    pad = " " * (indent + 2)
    if isinstance(value, dict):
        items = [f"{json.dumps(k, ensure_ascii=False)}: {compact(v, indent + 2)}" for k, v in value.items()]
        return "{\n" + ",\n".join(pad + item for item in items) + "\n" + " " * indent + "}"
    parts = [compact(v, indent + 2) for v in value]
    if any("\n" in p for p in parts):
        return "[\n" + ",\n".join(pad + p for p in parts) + "\n" + " " * indent + "]"
    lines: list[str] = []
    for part in parts:
        if lines and len(pad) + len(lines[-1]) + 2 + len(part) <= WIDTH:
            lines[-1] += ", " + part
        else:
            lines.append(part)
    return "[\n" + ",\n".join(pad + line for line in lines) + "\n" + " " * indent + "]"


INDENT = 4


def indented(text: str) -> str:
    return "\n".join(" " * INDENT + line for line in text.splitlines())


def show_json(value: Any) -> None:
    print(" " * INDENT + compact(value, INDENT))


# -- the tour --------------------------------------------------------------------------
@dataclass
class Step:
    title: str
    method: str
    params: dict | None = None
    # What to show of the result (deviceId already removed); None shows it whole.
    view: Callable[[dict], Any] | None = None
    # A set request is shown by the get request that reads it back.
    read_back: "Step | None" = None


def without_password(result: dict) -> dict:
    if result.get("adminPassword"):
        result = {**result, "adminPassword": "******** (hidden here; the service gets it)"}
    return result


def vlan(vid: int) -> Callable[[dict], Any]:
    def pick(result: dict) -> Any:
        for item in result.get("settings", []):
            if item.get("id") == vid:
                members: dict[str, list[int]] = {}
                for m in item.get("portMembers", []):
                    if m.get("included") != "NONE":
                        members.setdefault(m.get("included"), []).append(m.get("number"))
                return {"id": vid, "name": item.get("name"), "ports by role": members}
        return f"VLAN {vid} is not there"
    return pick


def vlan_overview(result: dict) -> Any:
    return [vlan(item.get("id"))(result) for item in result.get("settings", [])]


def ports(numbers: list[int]) -> Callable[[dict], Any]:
    def pick(result: dict) -> Any:
        return [s for s in result.get("settings", []) if s.get("number") in numbers]
    return pick


def groups(result: dict) -> Any:
    grouped: dict[str, list[int]] = {}
    for item in result.get("settings", []):
        grouped.setdefault(item.get("groupId"), []).append(item.get("number"))
    return grouped


TOUR = [
    Step("Who the switch is", "dxGetAbout"),
    Step("How often it reports its status", "dxGetStatusUpdateFrequency"),
    Step(f"Report every {STATUS_PERIOD} s for this tour", "dxSetStatusUpdateFrequency", {"frequency": STATUS_PERIOD},
         read_back=Step("", "dxGetStatusUpdateFrequency")),
    Step("Network settings", "dxGetNetworkSettings"),
    Step("Time settings", "dxGetTimeSettings"),
    Step("System settings", "swxGetSystemSettings", view=without_password),
    Step("VLANs", "swxGetVlanSettings", view=vlan_overview),
    Step("A VLAN for cameras: ports 3-4 untagged, uplink 17 tagged", "swxSetVlanSettings",
         {"settings": [{"id": 100, "delete": "NO", "name": "cameras",
                        "portMembers": [{"number": 3, "included": "ACCESS"}, {"number": 4, "included": "ACCESS"},
                                        {"number": 17, "included": "TRUNK"}]}]},
         read_back=Step("", "swxGetVlanSettings", view=vlan(100))),
    Step("Ports 5 and 6 bundled into aggregation group 1", "swxSetLinkAggregationSettings",
         {"settings": [{"number": 5, "groupId": "1"}, {"number": 6, "groupId": "1"}]},
         read_back=Step("", "swxGetLinkAggregationSettings", view=groups)),
    Step("Port 2 named, port 9 switched off (ports 1, 2 and 9 shown)", "swxSetCurrentPortSettings",
         {"settings": [{"number": 2, "name": "door camera", "linkSpeed": "AUTO", "duplex": "AUTO"},
                       {"number": 9, "name": "spare", "linkSpeed": "DISABLED", "duplex": "AUTO"}]},
         read_back=Step("", "swxGetCurrentPortSettings", view=ports([1, 2, 9]))),
    Step("PoE", "swxGetPoeSettings"),
    Step("Power cycle of the device on port 7", "swxCyclePower", {"ports": [7]}),
    Step("MAC table, first entries", "swxGetMacTable", {"offset": 0, "limit": 5}),
    Step("Counters of port 2", "swxGetDetailedPortStatistics", {"port": 2}),
    Step("LLDP neighbours", "swxGetMIB"),
    Step("Status summary", "swxGetStatus"),
]


class Tour:
    def __init__(self, cloud: DevCloud, mac: str):
        self.cloud = cloud
        self.mac = mac
        self.number = 0
        self.skipped: list[str] = []

    def call(self, method: str, params: dict | None) -> dict | None:
        try:
            return self.cloud.call(self.mac, method, params, timeout=CALL_TIMEOUT)
        except CallTimeout:
            print(indented(f"(no answer within {CALL_TIMEOUT:.0f} s)"))
        except DeviceNotConnected:
            print(indented("(the agent is not connected)"))
        return None

    def run(self, step: Step) -> None:
        answer = self.call(step.method, step.params)
        if answer is None:
            return
        if answer.get("error", {}).get("code") == NOT_AVAILABLE:
            self.skipped.append(step.method)
            return
        self.number += 1
        shown = step.method + (" " + json.dumps(step.params, separators=(",", ":")) if step.params else "")
        if len(shown) > WIDTH - 10:
            shown = shown[: WIDTH - 13] + "..."
        print(f"\n{self.number}. {step.title}\n    > {shown}")
        if "error" in answer:
            error = answer["error"]
            print(indented(f"error {error.get('code')}: {error.get('message')}"))
            return
        if step.read_back is not None:
            print(f"    > {step.read_back.method}")
            answer = self.call(step.read_back.method, step.read_back.params)
            if answer is None or "result" not in answer:
                show_json(answer)
                return
            step = step.read_back
        self.show(answer["result"], step.view)

    @staticmethod
    def show(result: Any, view: Callable[[dict], Any] | None) -> None:
        if isinstance(result, dict):
            result = {k: v for k, v in result.items() if k != "deviceId"}
            if view is not None:
                result = view(result)
        show_json(result)


def show_notifications(cloud: DevCloud, mac: str, since: int, wait_until: float) -> None:
    """A few of the notifications that came in, waiting until the first
    periodic status update was due if none has come yet."""
    while not cloud.notifications(mac, after=since) and time.monotonic() < wait_until:
        time.sleep(0.2)
    notes = cloud.notifications(mac, after=since)
    if not notes:
        return
    print(f"\nNotifications the agent pushed on its own ({len(notes)} so far, {min(len(notes), NOTIFICATIONS_SHOWN)} shown):")
    for event in notes[:NOTIFICATIONS_SHOWN]:
        print(f"    < {event.method}")
        params = event.params
        if isinstance(params, dict):
            params = {k: v for k, v in params.items() if k != "deviceId"}
        show_json(params)


# -- processes --------------------------------------------------------------------------------
def start_agent(binary: Path, url: str, mac: str, root: Path, log: Path, ca: Path | None = None) -> subprocess.Popen:
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["TARQ_ROOT"] = str(root)
    env["TARQ_SIM_ROLLBACK_SECONDS"] = str(ROLLBACK_SECONDS)
    env["TARQ_SIM_CONFIRM_SECONDS"] = str(CONFIRM_SECONDS)
    if ca is not None:
        env["SSL_CERT_FILE"] = str(ca)  # the CA of the demo's firmware server
    with open(log, "wb") as out:
        return subprocess.Popen([str(binary), url, mac], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


class FirmwareServer:
    """An HTTPS server on loopback with a certificate of a CA made for the
    demo, serving one signed image; the switch trusts the CA and the key."""

    def __init__(self, workdir: Path, root: Path):
        import functools
        import http.server
        import ssl
        import threading

        d = workdir / "firmware"
        d.mkdir()

        def openssl(*args: str) -> None:
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Demo CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        (d / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        self.ca = d / "ca.pem"
        key = d / "fw.key"
        fwimage.generate_key(key)
        (d / "fw-1.0.4.2.bin").write_bytes(fwimage.build_image(key, "1.0.4.2", fwimage.payload_of(512 * 1024)))
        fwimage.trust(key, root)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args) -> None:
                pass

        handler = functools.partial(Quiet, directory=str(d))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(d / "server.pem", d / "server.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"https://localhost:{self.server.server_address[1]}/fw-1.0.4.2.bin"

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def show_firmware_update(tour: "Tour", server: FirmwareServer, root: Path) -> None:
    """The update from the local HTTPS server, followed in the switch's log."""
    log = root / "var" / "log" / "ram.log"
    start = log.stat().st_size if log.exists() else 0
    tour.run(Step("Firmware update from a local HTTPS server", "dxUpdateFirmware", {"url": server.url}))
    deadline = time.monotonic() + 30
    text = ""
    while time.monotonic() < deadline:
        text = log.read_bytes()[start:].decode(errors="replace") if log.exists() else ""
        if "%SYS-5-RESTART" in text or "%FW-3-" in text:
            break
        time.sleep(0.2)
    print("    The switch's log of the update:")
    for line in text.splitlines():
        if "%FW-" in line or "%SYS-5-RESTART" in line:
            print(f"      {line}")
    tour.run(Step("Firmware after the restart", "dxGetAbout"))


def show_rollback(tour: "Tour", log: Path) -> None:
    """A change that cuts the switch off its cloud, and its return by itself."""
    cloud, mac = tour.cloud, tour.mac
    # The tour's earlier changes kept the cloud: once the service speaks after
    # the confirmation time they are confirmed, and nothing undoes them.
    time.sleep(CONFIRM_SECONDS + 0.5)
    tour.call("dxGetAbout", None)
    deadline = time.monotonic() + CALL_TIMEOUT
    while b"Confirmed " not in log.read_bytes() and time.monotonic() < deadline:
        time.sleep(0.2)
    connections = cloud.connection_count(mac)
    mark = log.stat().st_size
    change = {"settings": [{"number": 17, "name": "Uplink core", "linkSpeed": "DISABLED", "duplex": "AUTO"}]}
    tour.number += 1
    print(f"\n{tour.number}. The uplink switched off by mistake: the switch cuts itself off its cloud\n"
          f"    > swxSetCurrentPortSettings {json.dumps(change, separators=(',', ':'))}")
    cloud.request(mac, "swxSetCurrentPortSettings", change)
    try:
        cloud.wait_for_disconnect(mac, timeout=CALL_TIMEOUT)
        print(indented(f"the connection drops; the change was never confirmed, so the switch rolls it back "
                       f"{ROLLBACK_SECONDS} s later (10 minutes on a real switch) and reconnects"))
        cloud.wait_for_connections(mac, connections + 1, timeout=ROLLBACK_SECONDS + 2 * CONNECT_TIMEOUT)
    except TimeoutError:
        print(indented("(the switch did not come back in time)"))
        return
    print("    The switch's log of it:")
    for line in log.read_bytes()[mark:].decode(errors="replace").splitlines():
        said = line.split(" ", 1)[-1]
        if said.startswith(("Cannot connect", "Rolled back", "Configuration change pending", "Connected to")):
            print(f"      {line}")
    tour.run(Step("The uplink after the rollback", "swxGetCurrentPortSettings", view=ports([17])))


def stop_agent(agent: subprocess.Popen) -> None:
    """The agent has no shutdown path of its own: it ends when it is killed."""
    if agent.poll() is None:
        try:
            os.killpg(agent.pid, signal.SIGTERM)
            agent.wait(5)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(agent.pid, signal.SIGKILL)
    agent.wait()


def tail(path: Path, lines: int = 20) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def _interrupt(*_) -> None:
    raise KeyboardInterrupt


def wait_for_ctrl_c() -> None:
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


def print_hands_on(cloud: DevCloud, control: ControlServer, console: Console, mac: str, root: Path, log: Path) -> None:
    client = "/usr/bin/python3 -m tools.devcloud"
    print(f"""
Everything keeps running. From {REPO} in another shell:
    export TARQ_DEVCLOUD_CONTROL_PORT={control.port}
    {client} devices
    {client} call {mac} dxGetAbout
    {client} call {mac} dxSetStatusUpdateFrequency '{{"frequency": 30}}'
    {client} watch {mac}
(or give each command --control-port {control.port} after its name)

Agents connect to   {cloud.url}
Device root         {root}
  switch state      {root / 'sim' / 'state.json'}
  call journal      {root / 'sim' / 'calls.jsonl'}
  system log        {root / 'var' / 'log' / 'ram.log'}
Agent output        {log}

Press Ctrl-C to stop the agent and the service (the files above are kept).
The web console (open it in a browser; metrics at /metrics): {console.url}""", flush=True)


# -- main ----------------------------------------------------------------------------------------
def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="A guided tour of the Tarq agent on a simulated switch.")
    parser.add_argument("--keep", action="store_true",
                        help="after the tour keep the agent, the service and the device root for hands-on use "
                             "until Ctrl-C")
    parser.add_argument("--mac", default=DEFAULT_MAC, help=f"the switch's MAC address, its device id ({DEFAULT_MAC})")
    parser.add_argument("--device-certificate", action="store_true",
                        help="the service speaks wss:// and requires a device certificate, which the switch "
                             "presents (devcloud mkcert --device)")
    return parser.parse_args(argv)


def device_certificate_cloud(workdir: Path, root: Path, mac: str) -> tuple[DevCloud, Path]:
    """A wss:// service that requires a device certificate, and the switch's
    own in its device root (etc/tarq/); returns the service and its CA."""
    pki = workdir / "pki"
    pki.mkdir()
    ca = certs.make_ca(pki)
    server_cert, server_key = certs.sign_server(pki, "server", certs.LOCAL_SAN)
    device_cert, device_key = certs.sign_device(pki, mac)
    (root / "etc" / "tarq").mkdir(parents=True)
    shutil.copyfile(device_cert, root / "etc" / "tarq" / "client.pem")
    shutil.copyfile(device_key, root / "etc" / "tarq" / "client.key")
    os.chmod(root / "etc" / "tarq" / "client.key", 0o600)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(server_cert, server_key)
    return DevCloud("127.0.0.1", 0, context, client_ca=str(ca)), ca


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    # Ctrl-C and SIGTERM both end the demo through its clean-up, also when a
    # shell started it in the background with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _interrupt)
    binary = agent_binary()
    if not os.access(binary, os.X_OK):
        print(f"demo: no agent at {binary}; build it with scripts/build.sh (or run scripts/demo.sh)", file=sys.stderr)
        return 1

    workdir = Path(tempfile.mkdtemp(prefix="tarq-demo-"))
    root = workdir / "root"
    root.mkdir()
    log = workdir / "agent.log"
    cloud_ca = None
    if args.device_certificate:
        cloud, cloud_ca = device_certificate_cloud(workdir, root, args.mac)
    else:
        cloud = DevCloud("127.0.0.1", 0)
    control: ControlServer | None = None
    console: Console | None = None
    agent: subprocess.Popen | None = None
    firmware: FirmwareServer | None = None
    status = 0
    try:
        cloud.start()
        control = ControlServer(cloud, 0).start()
        print(f"Development cloud service: agents connect to {cloud.url}, control port {control.port}")
        print(f"Simulated switch:          device root {root}")
        firmware = FirmwareServer(workdir, root)
        trusted = firmware.ca
        if cloud_ca is not None:
            # One file for both: the firmware server's CA and the service's.
            trusted = workdir / "trusted.pem"
            trusted.write_text(firmware.ca.read_text() + cloud_ca.read_text())
            print(f"Device certificate:        {root / 'etc' / 'tarq' / 'client.pem'} (CN={args.mac.upper()}); "
                  "the service requires it")
        agent = start_agent(binary, cloud.url, args.mac, root, log, ca=trusted)
        print(f"Agent:                     {binary.name} {cloud.url} {args.mac} (pid {agent.pid})", flush=True)
        try:
            cloud.wait_for_device(args.mac, timeout=CONNECT_TIMEOUT)
        except TimeoutError:
            print(f"\ndemo: the agent did not connect within {CONNECT_TIMEOUT:.0f} s. Its last words:\n"
                  f"{indented(tail(log))}", file=sys.stderr)
            return 1
        print("The agent is connected.", flush=True)

        since = cloud.mark()
        status_due = time.monotonic() + STATUS_PERIOD + 3
        tour = Tour(cloud, args.mac)
        for step in TOUR:
            tour.run(step)
            sys.stdout.flush()
        show_rollback(tour, log)
        sys.stdout.flush()
        show_firmware_update(tour, firmware, root)
        sys.stdout.flush()
        show_notifications(cloud, args.mac, since, status_due)
        if tour.skipped:
            print(f"\n({len(tour.skipped)} requests this build does not answer yet were left out.)")
        print("\nTour complete.", flush=True)
        if args.keep:
            console = Console(cloud, 0).start()
            print_hands_on(cloud, control, console, args.mac, root, log)
            wait_for_ctrl_c()
    except KeyboardInterrupt:
        print("\nInterrupted.")
        status = 130
    finally:
        if agent is not None:
            stop_agent(agent)
        if console is not None:
            console.stop()
        if control is not None:
            control.stop()
        if firmware is not None:
            firmware.stop()
        cloud.stop()
        if args.keep:
            print(f"Stopped. The device root and the agent's output stay in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

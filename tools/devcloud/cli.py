"""Command line of the development cloud service.

    python3 -m tools.devcloud serve [--host H] [--port N] [--cert F --key F [--client-ca F]] [--control-port N]
    python3 -m tools.devcloud devices [--json]
    python3 -m tools.devcloud call DEVICE METHOD [PARAMS-JSON | @FILE | -] [--json] [--show-password]
    python3 -m tools.devcloud watch [DEVICE] [--json] [--show-password]
    python3 -m tools.devcloud mkcert DIR [--host NAME-OR-ADDRESS ...]
    python3 -m tools.devcloud mkcert DIR --device MAC [--days N]

The client commands reach a running `serve` through its control port
(default 8766, or $TARQ_DEVCLOUD_CONTROL_PORT).
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import signal
import ssl
import sys
import threading
import time
from pathlib import Path

from . import certs
from .control import ControlClient, ControlError, ControlServer
from .core import CONNECTED, DISCONNECTED, RECEIVED, REFUSED, SENT, DevCloud, Event
from .core import notification_elements as frame_elements
from .textsafe import JsonTooDeep, loads, mask_passwords, parse_or_none
from .tlsgate import DEFAULT_MAX_HANDSHAKES

DEFAULT_PORT = 8765
DEFAULT_CONTROL_PORT = 8766
SUMMARY_WIDTH = 160


# -- formatting for people ---------------------------------------------------
def _clock(stamp: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(stamp)) + f".{int(stamp * 1000) % 1000:03d}"


def _summary(data, text: str) -> str:
    """One line that says what a frame is, without its whole body."""
    if not isinstance(data, dict):
        shown = text if len(text) <= SUMMARY_WIDTH else text[:SUMMARY_WIDTH] + "..."
        return f"(not a JSON object) {shown}"
    if "error" in data and isinstance(data["error"], dict):
        err = data["error"]
        rid = data.get("id", "(no id)")
        return f"error {rid}: {err.get('code')} {err.get('message', '')}"
    if "result" in data:
        return f"reply {data.get('id')}"
    if "method" in data:
        params = data.get("params")
        count = ""
        if isinstance(params, dict):
            for key in ("updates", "events"):
                if isinstance(params.get(key), list):
                    n = len(params[key])
                    count = f" ({n} {key if n != 1 else key[:-1]})"
        rid = f" {data['id']}" if "id" in data else ""
        return f"{data['method']}{rid}{count}"
    return "(JSON object)"


def describe(event: dict) -> str:
    """The one-line form of an event (as the control interface returns it)."""
    head = f"{_clock(event['time'])}  {event['device'] or '-'}  "
    kind = event["kind"]
    if kind == CONNECTED:
        return head + f"connected #{event['connection']} from {event['remote']} (sub-protocol {event['subprotocol']})"
    if kind == DISCONNECTED:
        return head + f"disconnected #{event['connection']} (close code {event['close_code']})"
    if kind == REFUSED:
        return head + f"refused a handshake: {event.get('reason', '')}"
    arrow = "<-" if kind == RECEIVED else "->"
    text = event.get("text", "")
    data = parse_or_none(text)
    size = f"  [{len(text.encode('utf-8'))} bytes]"
    return head + f"{arrow} {_summary(data, text)}{size}"


def _status_line(update: dict) -> str:
    ports = update.get("portsStatus") if isinstance(update.get("portsStatus"), list) else []
    up = sum(1 for p in ports if isinstance(p, dict) and p.get("linkSpeed") not in ("DISABLED", "NOT CONNECTED"))
    return (
        f"status {update.get('dateTime', '?')}  up {update.get('systemUptime', '?')}  "
        f"PoE {update.get('budgetUtilization', '?')}% {update.get('powerConsumption', '?')} W  "
        f"{update.get('temperature', '?')} C  links {up}/{len(ports)}  mib {str(update.get('mibChecksum', '-'))[:8]}"
    )


def _event_line(event: dict) -> str:
    return (
        f"event #{event.get('id', '?')} {event.get('dateTime', '?')}  {event.get('level', '?')}  "
        f"{event.get('message', '')}"
    )


def notification_elements(event: dict) -> list[tuple[str, dict]]:
    """("status", update) and ("event", event) pairs of one received frame, in order; [] for other frames."""
    if event.get("kind") != RECEIVED:
        return []
    return frame_elements(parse_or_none(event.get("text", "")))


def describe_element(event: dict, kind: str, element: dict) -> str:
    """One line per status update or event: when it arrived, from whom, what it says."""
    head = f"{_clock(event['time'])}  {event['device'] or '-'}  "
    return head + (_status_line(element) if kind == "status" else _event_line(element))


def pretty_body(text: str) -> str:
    try:
        return json.dumps(loads(text), indent=2, ensure_ascii=False)
    except (ValueError, RecursionError):
        return text


def _indent(text: str, prefix: str = "    ") -> str:
    return "\n".join(prefix + line for line in text.splitlines())


# -- serve ------------------------------------------------------------------
def _server_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def _listen_failure(exc: OSError, what: str, option: str, port: int, host: str) -> str:
    if exc.errno == errno.EADDRINUSE:
        extra = " or $TARQ_DEVCLOUD_CONTROL_PORT" if option == "--control-port" else ""
        clients = (
            "; give the clients (devices, call, watch) the same --control-port" if option == "--control-port" else ""
        )
        return (
            f"devcloud: the {what} port {port} on {host} is already in use (another serve?); "
            f"pick another with {option} N{extra}, or {option} 0 for any free port{clients}"
        )
    return f"devcloud: cannot listen on {host} port {port} ({what}): {exc.strerror or exc}"


def cmd_serve(args) -> int:
    if bool(args.cert) != bool(args.key):
        print("devcloud: --cert and --key go together", file=sys.stderr)
        return 2
    if args.client_ca and not args.cert:
        print("devcloud: --client-ca needs wss:// (--cert and --key)", file=sys.stderr)
        return 2
    try:
        context = _server_context(args.cert, args.key) if args.cert else None
    except (OSError, ssl.SSLError) as exc:
        print(f"devcloud: cannot use --cert {args.cert} --key {args.key}: {exc}", file=sys.stderr)
        return 2
    if args.client_ca:
        try:
            ssl.create_default_context(cafile=args.client_ca)
        except (OSError, ssl.SSLError) as exc:
            print(f"devcloud: cannot use --client-ca {args.client_ca}: {exc}", file=sys.stderr)
            return 2
    lock = threading.Lock()

    def show(event: Event) -> None:
        if args.quiet:
            return
        line = describe(event.to_json())
        if args.frames and event.kind in (RECEIVED, SENT):
            line += "\n" + _indent(event.text)
        with lock:
            print(line, flush=True)

    cloud = DevCloud(
        args.host,
        args.port,
        context,
        ping_interval=args.ping_interval or None,
        ping_timeout=args.ping_timeout or None,
        on_event=show,
        max_events=args.max_events,
        backlog=args.backlog,
        max_handshakes=args.max_handshakes,
        client_ca=args.client_ca,
    )
    timeline = None
    if args.timeline:
        from .timeline import TimelineWriter

        try:
            timeline = TimelineWriter(cloud, args.timeline)
        except OSError as exc:
            print(f"devcloud: cannot write --timeline {args.timeline}: {exc.strerror or exc}", file=sys.stderr)
            return 2
    try:
        cloud.start()
    except OSError as exc:
        print(_listen_failure(exc, "agent", "--port", args.port, args.host), file=sys.stderr)
        return 1
    try:
        control = ControlServer(cloud, args.control_port).start()
    except OSError as exc:
        cloud.stop()
        print(_listen_failure(exc, "control", "--control-port", args.control_port, "127.0.0.1"), file=sys.stderr)
        return 1
    console = None
    if args.console_port is not None:
        # Imported here: the console's packages are needed only by those who use it.
        try:
            from .console import Console
        except ImportError as exc:
            control.stop()
            cloud.stop()
            print(f"devcloud: --console-port needs python3-aiohttp and python3-prometheus-client ({exc})",
                  file=sys.stderr)
            return 1

        try:
            console = Console(cloud, args.console_port).start()
        except OSError as exc:
            control.stop()
            cloud.stop()
            print(_listen_failure(exc, "console", "--console-port", args.console_port, "127.0.0.1"), file=sys.stderr)
            return 1
    print(f"devcloud: agents connect to {cloud.url}", flush=True)
    print(f"devcloud: control interface on http://127.0.0.1:{control.port}/", flush=True)
    if console is not None:
        print(f"devcloud: console on {console.url} (metrics at {console.url}metrics)", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    if console is not None:
        console.stop()
    control.stop()
    cloud.stop()
    if timeline is not None:
        timeline.close()
    return 0


# -- client commands ----------------------------------------------------------
def _mkcert_device(d: Path, args) -> int:
    """A device certificate and key for one switch, signed by the CA in d
    (made there first when d holds none)."""
    for mac in args.device:
        if not certs.is_mac(mac):
            raise UsageError(f"--device {mac}: not a MAC address (six hex pairs joined by ':')")
        if (d / (certs.device_file_stem(mac) + ".key")).exists():
            raise UsageError(f"{d} already holds a key for {mac}")
    try:
        for mac in args.device:
            cert, key = certs.sign_device(d, mac, args.key_type, args.days)
            print(f"device certificate for {mac}: {cert}")
            print(f"device key (mode 0600): {key}")
            print(f"  install as $TARQ_ROOT/etc/tarq/client.pem and client.key (/etc/tarq/ on the switch)")
    except FileNotFoundError:
        raise UsageError("mkcert needs the openssl command (Debian package openssl)") from None
    print(f"serve with: /usr/bin/python3 -m tools.devcloud serve --cert CERT --key KEY --client-ca {d / 'ca.pem'}")
    return 0


def cmd_mkcert(args) -> int:
    """A test CA and a server certificate signed by it, for serve --cert/--key
    and the agent's SSL_CERT_FILE."""
    d = Path(args.dir)
    d.mkdir(parents=True, exist_ok=True)
    if args.device:
        return _mkcert_device(d, args)
    if (d / "ca.key").exists() or (d / "server.key").exists():
        raise UsageError(f"{d} already holds a CA or server key; give an empty or new directory")
    try:
        ca = certs.make_ca(d, args.key_type)
        cert, key = certs.sign_server(d, "server", certs.san_for(args.host), args.key_type)
    except FileNotFoundError:
        raise UsageError("mkcert needs the openssl command (Debian package openssl)") from None
    for name in ("server.csr", "server.ext"):
        (d / name).unlink(missing_ok=True)
    print(f"CA certificate (give it to the agent as SSL_CERT_FILE): {ca}")
    print(f"server certificate for {certs.san_for(args.host)}: {cert}")
    print(f"server key: {key}")
    print(f"serve with: /usr/bin/python3 -m tools.devcloud serve --cert {cert} --key {key}")
    return 0


def cmd_devices(args) -> int:
    devices = ControlClient(args.control_port).devices()
    if args.json:
        print(json.dumps(devices, indent=2))
        return 0
    if not devices:
        print("no devices connected")
        return 0
    rows = [("DEVICE", "REMOTE", "CONNECTED SINCE", "CONNECTIONS", "SUB-PROTOCOL")]
    for d in devices:
        since = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(d["opened"]))
        rows.append((d["device"], d["remote"], since, str(d["connections"]), d["subprotocol"] or "-"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    return 0


def cmd_methods(args) -> int:
    """The agent's methods from the OpenRPC document: a table, one method's
    parameters with a template to fill in, or the bare names (for completion)."""
    from . import openrpc

    methods = openrpc.load()["methods"]
    if args.method:
        chosen = [m for m in methods if m["name"] == args.method]
        if not chosen:
            raise UsageError(f"no method {args.method!r}; `methods` lists them")
        method = chosen[0]
        if args.json:
            print(json.dumps(method, indent=2, ensure_ascii=False))
            return 0
        print(f"{method['name']}: {method['summary']}")
        for param in method["params"]:
            kind = param["schema"].get("type") or param["schema"].get("x-type", "?")
            print(f"  {param['name']:<22} {kind:<8} {'required' if param['required'] else 'optional'}")
        if method.get("errors"):
            print("errors: " + ", ".join(f"{e['code']} {e['message']}" for e in method["errors"]))
        print("template: " + json.dumps(openrpc.template(method), ensure_ascii=False))
        return 0
    if args.names:
        print("\n".join(m["name"] for m in methods))
        return 0
    if args.json:
        print(json.dumps([{"name": m["name"], "summary": m["summary"], "kind": m.get("x-kind", "notification"),
                           "saves": m.get("x-saves", False)} for m in methods], indent=2))
        return 0
    for m in methods:
        print(f"{m['name']:<31} {m.get('x-kind', 'notification'):<12} {m['summary']}")
    return 0


def cmd_snapshot(args) -> int:
    """A connected switch read through its get methods, written as sim/state.json or a fleet template."""
    from . import snapshot

    client = ControlClient(args.control_port)
    try:
        answers = snapshot.read_switch(lambda method: client.call(args.device, method, None, args.timeout)["answer"])
    except snapshot.SnapshotError as exc:
        raise UsageError(f"cannot read {args.device}: {exc}") from None
    made = snapshot.as_template(answers) if args.template else snapshot.as_state(answers)
    text = json.dumps(made, indent=1) + "\n"
    if args.out in (None, "-"):
        sys.stdout.write(text)
        return 0
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    temporary = out.with_name(out.name + ".new")
    temporary.write_text(text)
    temporary.replace(out)  # a running simulated switch must never read half a file
    what = "fleet template (--template FILE)" if args.template else "simulated switch state (sim/state.json)"
    print(f"devcloud: {args.device} written to {out} as a {what}", file=sys.stderr)
    return 0


BASH_COMPLETION = r"""# bash completion for the development cloud service:
#   alias devcloud='/usr/bin/python3 -m tools.devcloud'
#   eval "$(/usr/bin/python3 -m tools.devcloud completion)"
_tarq_devcloud() {
    local cur=${COMP_WORDS[COMP_CWORD]} words=() i arg command="" positional=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        arg=${COMP_WORDS[i]}
        # An option that takes a value takes the next word with it.
        [[ $arg == --timeout || $arg == --linger || $arg == --control-port || $arg == --count ]] && { i=$((i + 1)); continue; }
        [[ $arg == -* || $arg == tools.devcloud ]] && continue
        if [[ -z $command ]]; then command=$arg; else positional=$((positional + 1)); fi
    done
    if [[ -z $command ]]; then
        words=(COMMANDS)
    elif [[ $command == call && $positional == 1 ]] || [[ $command == methods && $positional == 0 ]]; then
        words=(METHODS)
    fi
    COMPREPLY=($(compgen -W "${words[*]}" -- "$cur"))
}
complete -F _tarq_devcloud devcloud
"""


def cmd_completion(args) -> int:
    from . import openrpc

    commands = [c for c in _parser()._subparsers._group_actions[0].choices]
    script = BASH_COMPLETION.replace("COMMANDS", " ".join(commands))
    # The methods a service calls: the notifications are the agent's to send.
    called = [m["name"] for m in openrpc.load()["methods"] if m.get("x-direction") == "service-to-agent"]
    print(script.replace("METHODS", " ".join(called)), end="")
    return 0


class UsageError(Exception):
    """A command line that cannot be carried out; the text says why (exit status 2)."""


def _params_text(given: str) -> tuple[str, str]:
    """(the JSON text, where it came from) for PARAMS: "-" reads standard
    input, "@FILE" a file, anything else is the JSON itself."""
    try:
        if given == "-":
            return sys.stdin.buffer.read().decode("utf-8"), "standard input"
        if given.startswith("@"):
            with open(given[1:], "rb") as f:
                return f.read().decode("utf-8"), given[1:]
    except OSError as exc:
        raise UsageError(f"cannot read PARAMS from {given[1:] or given}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise UsageError(f"PARAMS from {given[1:] if given != '-' else 'standard input'} is not UTF-8: {exc}") from None
    return given, "PARAMS"


def _read_params(given: str) -> dict:
    text, source = _params_text(given)
    try:
        params = loads(text)
    except JsonTooDeep:
        raise UsageError(f"{source} is nested too deeply to read") from None
    except ValueError as exc:
        raise UsageError(f"{source} is not valid JSON: {exc}") from None
    if not isinstance(params, dict):
        raise UsageError(f"{source} must be a JSON object")
    return params


def _shown(text: str, args) -> str:
    return text if args.show_password else mask_passwords(text)


def cmd_call(args) -> int:
    params = _read_params(args.params) if args.params is not None else None
    try:
        out = ControlClient(args.control_port).call(args.device, args.method, params, args.timeout, args.linger)
    except KeyboardInterrupt:
        print("devcloud: interrupted; the request may have reached the device (see watch)", file=sys.stderr)
        return 130
    answer = out["answer"]
    if args.json:
        print(_shown(json.dumps(out), args))
    else:
        if "error" in answer:
            err = answer["error"]
            why = f" ({err['data']})" if isinstance(err.get("data"), str) and err["data"] else ""
            print(f"error {err.get('code')}: {err.get('message')}{why}")
        print(_shown(json.dumps(answer, indent=2, ensure_ascii=False), args))
        for late in out["late"]:
            print("late answer with the same id:")
            print(_shown(json.dumps(late, indent=2, ensure_ascii=False), args))
    return 1 if "error" in answer else 0


def cmd_watch(args) -> int:
    client = ControlClient(args.control_port)
    after = 0 if args.history else None
    shown = 0
    while args.count is None or shown < args.count:
        batch = client.events(after, 25, args.device)
        for event in batch["events"]:
            if args.notifications:
                for kind, element in notification_elements(event):
                    if args.json:
                        line = {"time": event["time"], "device": event["device"], "kind": kind, kind: element}
                        print(_shown(json.dumps(line), args), flush=True)
                    else:
                        print(_shown(describe_element(event, kind, element), args), flush=True)
                    shown += 1
                    if args.count is not None and shown >= args.count:
                        break
                if args.count is not None and shown >= args.count:
                    break
                continue
            if args.json:
                if "text" in event and not args.show_password:
                    event = {**event, "text": mask_passwords(event["text"])}
                print(json.dumps(event), flush=True)
            else:
                print(describe(event), flush=True)
                if event["kind"] in (RECEIVED, SENT):
                    print(_indent(_shown(pretty_body(event["text"]), args)), flush=True)
            shown += 1
            if args.count is not None and shown >= args.count:
                break
        after = batch["next"]
    return 0


# -- argument parsing -----------------------------------------------------------
def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (0 to 65535)")
    return value


def _count(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a count (0 or more)")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    env_port = os.environ.get("TARQ_DEVCLOUD_CONTROL_PORT")
    control_default = int(env_port) if env_port and env_port.isdigit() and int(env_port) <= 65535 else DEFAULT_CONTROL_PORT

    client = argparse.ArgumentParser(add_help=False)
    client.add_argument("--control-port", type=_port, default=control_default, help="control port of the running serve")
    client.add_argument("--json", action="store_true", help="machine-readable output")

    parser = argparse.ArgumentParser(prog="python3 -m tools.devcloud", description="Development cloud service.")
    sub = parser.add_subparsers(dest="command", required=True)

    serve = sub.add_parser("serve", help="accept agents and serve the control interface")
    serve.add_argument("--host", default="127.0.0.1", help="address agents connect to (default 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=DEFAULT_PORT, help=f"agent port (default {DEFAULT_PORT}, 0: any)")
    serve.add_argument("--cert", help="PEM certificate chain: serve wss:// instead of ws://")
    serve.add_argument("--key", help="PEM private key of --cert")
    serve.add_argument("--client-ca", metavar="FILE",
                       help="require a device certificate issued by this CA; the device id comes from it")
    serve.add_argument("--control-port", type=_port, default=control_default, help="control port (0: any)")
    serve.add_argument("--backlog", type=int, default=100,
                       help="listen backlog for agents (default 100; the kernel caps it at net.core.somaxconn)")
    serve.add_argument("--max-handshakes", type=_count, default=DEFAULT_MAX_HANDSHAKES,
                       help=f"TLS handshakes in progress at once; the rest wait in the backlog"
                            f" (default {DEFAULT_MAX_HANDSHAKES}, 0: no bound)")
    serve.add_argument("--console-port", type=_port, help="serve the web console and /metrics here (0: any)")
    serve.add_argument("--ping-interval", type=float, default=20.0, help="seconds between pings (0: none)")
    serve.add_argument("--ping-timeout", type=float, default=20.0, help="seconds to wait for a pong (0: forever)")
    serve.add_argument("--max-events", type=int, default=100000, help="events kept for clients")
    serve.add_argument("--timeline", metavar="FILE", help="append one JSON line per connection, request, answer"
                                                          " and notification to FILE (tools/fleet/timeline.py)")
    serve.add_argument("--frames", action="store_true", help="print every frame's text too")
    serve.add_argument("--quiet", action="store_true", help="print nothing but the start-up lines")
    serve.set_defaults(func=cmd_serve)

    devices = sub.add_parser("devices", parents=[client], help="list connected devices")
    devices.set_defaults(func=cmd_devices)

    methods = sub.add_parser("methods", help="list the agent's methods (from the OpenRPC document)")
    methods.add_argument("method", nargs="?", help="show this method's parameters, errors and a template")
    methods.add_argument("--json", action="store_true", help="machine-readable output")
    methods.add_argument("--names", action="store_true", help="the names alone, one a line")
    methods.set_defaults(func=cmd_methods)
    snap = sub.add_parser("snapshot", parents=[client],
                          help="read a connected switch through its get methods: sim/state.json or a fleet template")
    snap.add_argument("device")
    snap.add_argument("--out", help="write here (default: standard output); e.g. ROOT/sim/state.json")
    snap.add_argument("--template", action="store_true", help="write a fleet template instead of sim/state.json")
    snap.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for each answer")
    snap.set_defaults(func=cmd_snapshot)
    completion = sub.add_parser("completion", help="print a bash completion script (commands, method names)")
    completion.set_defaults(func=cmd_completion)

    call = sub.add_parser("call", parents=[client], help="call a method on a device and print the answer")
    call.add_argument("device")
    call.add_argument("method")
    call.add_argument(
        "params",
        nargs="?",
        help='JSON object merged over {"deviceId": DEVICE}; "@FILE" reads it from FILE, "-" from standard input',
    )
    call.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for the answer")
    call.add_argument("--linger", type=float, default=0.0, help="seconds to wait for a late answer with the same id")
    call.add_argument("--show-password", action="store_true", help="print adminPassword values instead of ********")
    call.set_defaults(func=cmd_call)

    watch = sub.add_parser("watch", parents=[client], help="print what devices send and receive as it happens")
    watch.add_argument("device", nargs="?")
    watch.add_argument("--history", action="store_true", help="start with everything recorded so far")
    watch.add_argument("--count", type=int, help="stop after this many events (status updates and events)")
    watch.add_argument(
        "--notifications",
        action="store_true",
        help="only the status updates and events the devices push, one line each",
    )
    watch.add_argument("--show-password", action="store_true", help="print adminPassword values instead of ********")
    watch.set_defaults(func=cmd_watch)

    mkcert = sub.add_parser("mkcert", help="make a test CA and a server certificate for wss://")
    mkcert.add_argument("dir", help="directory to write ca.pem, ca.key, server.pem and server.key to")
    mkcert.add_argument("--host", action="append", default=[],
                        help="another host name or IP address the certificate names (besides localhost, 127.0.0.1)")
    mkcert.add_argument("--key-type", choices=sorted(certs.KEY_TYPES), default="rsa",
                        help="rsa (RSA-2048, the default) or ec (ECDSA P-256: a cheaper handshake for the service)")
    mkcert.add_argument("--device", action="append", default=[], metavar="MAC",
                        help="issue a device certificate and key for this switch (with the CA in DIR; repeatable)")
    mkcert.add_argument("--days", type=int, default=certs.DAYS, help="days a device certificate is valid")
    mkcert.set_defaults(func=cmd_mkcert)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return args.func(args)
    except UsageError as exc:
        print(f"devcloud: {exc}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of our output went away (watch | head): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except ControlError as exc:
        print(f"devcloud: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:  # connection refused and the like
        reason = getattr(exc, "reason", exc)
        print(f"devcloud: cannot reach the service on control port {args.control_port}: {reason}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130

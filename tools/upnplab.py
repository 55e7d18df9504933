"""A UPnP Internet gateway in network namespaces, for trying remote web UI
access on one machine: the system tests' gateway, and a lab for people.

    /usr/bin/python3 -m tools.upnplab up DIR [--prefix NAME]
    /usr/bin/python3 -m tools.upnplab down DIR

`up` makes three namespaces, PREFIX-gw (the gateway, miniupnpd on
192.168.77.1, external address 1.2.3.4), PREFIX-lan (the switch's side,
192.168.77.2, default route through the gateway) and PREFIX-wan (the
Internet side, 10.77.0.2; the gateway is 10.77.0.1), starts miniupnpd and
keeps what `down` needs in DIR (lab.json, the configuration, miniupnpd's log
and pid file). `down` stops miniupnpd and removes the namespaces. Needs root,
ip, nft and miniupnpd (scripts/deps.sh installs them). The default prefix is
"tarq".
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

NFT_TABLES = """table inet filter {
 chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
 chain miniupnpd { }
 chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
 chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
 chain prerouting_miniupnpd { }
 chain postrouting_miniupnpd { }
}
"""

MINIUPNPD_CONF = """ext_ifname=gw-wan
listening_ip=gw-lan
http_port=5000
enable_upnp=yes
enable_natpmp=no
secure_mode=no
ext_ip=1.2.3.4
uuid=3f2a6c1e-7d4b-4c55-9a1e-0d5b7c2e9a10
allow 1024-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
"""

GATEWAY_LAN_ADDRESS = "192.168.77.1"
SWITCH_ADDRESS = "192.168.77.2"
GATEWAY_WAN_ADDRESS = "10.77.0.1"
EXTERNAL_ADDRESS = "1.2.3.4"


def run(*argv: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


class Namespaces:
    """PREFIX-gw (gateway), PREFIX-lan (the switch), PREFIX-wan (the Internet side)."""

    def __init__(self, tmp: Path, prefix: str):
        self.gw, self.lan, self.wan = f"{prefix}-gw", f"{prefix}-lan", f"{prefix}-wan"
        self.tmp = tmp
        self.daemon: subprocess.Popen | None = None

    def ns(self, name: str, *argv: str, check: bool = True):
        return run("ip", "netns", "exec", name, *argv, check=check)

    def create(self) -> None:
        for n in (self.gw, self.lan, self.wan):
            run("ip", "netns", "add", n)
            self.ns(n, "ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "gw-lan", "netns", self.gw, "type", "veth", "peer", "name", "lan0", "netns", self.lan)
        run("ip", "link", "add", "gw-wan", "netns", self.gw, "type", "veth", "peer", "name", "wan0", "netns", self.wan)
        self.ns(self.gw, "ip", "addr", "add", f"{GATEWAY_LAN_ADDRESS}/24", "dev", "gw-lan")
        self.ns(self.gw, "ip", "addr", "add", f"{GATEWAY_WAN_ADDRESS}/24", "dev", "gw-wan")
        self.ns(self.lan, "ip", "addr", "add", f"{SWITCH_ADDRESS}/24", "dev", "lan0")
        self.ns(self.wan, "ip", "addr", "add", "10.77.0.2/24", "dev", "wan0")
        for n, dev in ((self.gw, "gw-lan"), (self.gw, "gw-wan"), (self.lan, "lan0"), (self.wan, "wan0")):
            self.ns(n, "ip", "link", "set", dev, "up")
        self.ns(self.lan, "ip", "route", "add", "default", "via", GATEWAY_LAN_ADDRESS)
        self.ns(self.gw, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        (self.tmp / "tables.nft").write_text(NFT_TABLES)
        self.ns(self.gw, "nft", "-f", str(self.tmp / "tables.nft"))

    def start_gateway(self, *, detach: bool = False) -> None:
        """miniupnpd in the gateway namespace; detach: in a session of its own,
        to outlive the process that started it (stopped through its pid file)."""
        (self.tmp / "miniupnpd.conf").write_text(MINIUPNPD_CONF)
        with open(self.tmp / "miniupnpd.log", "wb") as log:
            self.daemon = subprocess.Popen(
                ["ip", "netns", "exec", self.gw, "miniupnpd", "-f", str(self.tmp / "miniupnpd.conf"), "-d",
                 "-P", str(self.tmp / "miniupnpd.pid")], stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=detach)
        time.sleep(0.5)

    def stop_gateway(self) -> None:
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(timeout=10)
            return
        # Started by another process (`up`): its pid file names it.
        pid_file = self.tmp / "miniupnpd.pid"
        if pid_file.exists() and pid_file.read_text().strip().isdigit():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            except ProcessLookupError:
                pass

    def leases(self) -> dict[int, int]:
        """External port -> remaining lease in seconds (0: permanent), as the
        gateway lists its mappings to a LAN client."""
        listing = self.ns(self.lan, "upnpc", "-l", check=False).stdout
        return {int(m.group(1)): int(m.group(2))
                for m in re.finditer(r"TCP\s+(\d+)->\S+\s+'[^']*'\s+'[^']*'\s+(\d+)", listing)}

    def mapped_ports(self) -> set[int]:
        rules = self.ns(self.gw, "nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd").stdout
        return {int(p) for p in re.findall(r"dport (\d+)", rules)}

    def remove(self) -> None:
        self.stop_gateway()
        for n in (self.gw, self.lan, self.wan):
            run("ip", "netns", "del", n, check=False)


def _up(d: Path, prefix: str) -> int:
    d.mkdir(parents=True, exist_ok=True)
    lab = Namespaces(d, prefix)
    try:
        lab.create()
        lab.start_gateway(detach=True)
    except subprocess.CalledProcessError as exc:
        lab.remove()
        print(f"upnplab: {' '.join(exc.cmd)}: {exc.stderr.strip()}", file=sys.stderr)
        return 1
    (d / "lab.json").write_text(json.dumps({"prefix": prefix}))
    print(f"gateway {lab.gw} ({GATEWAY_LAN_ADDRESS}, external address {EXTERNAL_ADDRESS}), "
          f"switch side {lab.lan} ({SWITCH_ADDRESS}), Internet side {lab.wan}")
    return 0


def _down(d: Path) -> int:
    try:
        prefix = json.loads((d / "lab.json").read_text())["prefix"]
    except (OSError, ValueError, KeyError):
        print(f"upnplab: {d} holds no lab made by `up`", file=sys.stderr)
        return 1
    Namespaces(d, prefix).remove()
    (d / "lab.json").unlink()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tools.upnplab", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="make the namespaces and start miniupnpd")
    up.add_argument("dir")
    up.add_argument("--prefix", default="tarq", help="namespace names start with this (default tarq)")
    down = sub.add_parser("down", help="stop miniupnpd and remove the namespaces")
    down.add_argument("dir")
    args = parser.parse_args(argv)
    return _up(Path(args.dir), args.prefix) if args.command == "up" else _down(Path(args.dir))


if __name__ == "__main__":
    sys.exit(main())

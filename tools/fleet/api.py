"""Fleet runs from Python: start N simulated switches against a development
cloud service of their own, run scenario steps, wait for conditions and
assert on what the switches and the service say (docs/fleet.md).

    from tools.fleet.api import FleetRun

    with FleetRun(count=5, template={"statusEverySeconds": [5, 5]}) as run:
        run.wait_connected()
        run.step("blackout:5")
        run.wait_until(lambda r: r.connected_count() == 5, timeout=60, what="every switch back")
        assert run.metric("tarq_devcloud_connections_total", kind="reconnect") == 5
        assert run.call(run.macs[0], "dxGetAbout")["result"]["deviceId"] == run.macs[0]

Import it from the repository root (`python3 -m pytest ...` puts the current
directory on the path) or with PYTHONPATH set to it; nothing edits sys.path.
The switches are the real agent (build/tarq-agent, or $TARQ_AGENT).
"""

from __future__ import annotations

import os
import shutil
import socket
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from tools.devcloud import certs

from .agentstate import Reporter, fleet_report, fleet_report_of
from .plan import PlanError, load_template, shard_numbers, switch_plan
from .run import REPO, Fleet, LocalCloud
from .scenarios import CONNECT_LIMIT, parse_step, run_blackout, run_cutoff, run_drops, run_fault, run_move, run_wait

__all__ = ["FleetRun", "PlanError"]


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FleetRun:
    """A fleet of `count` switches (numbers from `start`, drawn from `template` and `seed` as the
    command line does) and the development cloud service they connect to, until stop()."""

    def __init__(self, count: int, *, template: dict | None = None, seed: int = 1, start: int = 0,
                 rate: float = 50.0, tls: bool = False, nice: int = 10, agent: str | Path | None = None,
                 root: str | Path | None = None, backlog: int = 4096):
        if count < 1:
            raise PlanError("count: how many switches, at least 1")
        self.template = {**load_template(None), **(template or {})}
        self.seed, self.rate, self.tls, self.nice, self.backlog = seed, rate, tls, nice, backlog
        self.agent = Path(agent or os.environ.get("TARQ_AGENT") or REPO / "build" / "tarq-agent")
        if not self.agent.is_file():
            raise PlanError(f"agent {self.agent}: no such file (scripts/build.sh plain builds build/tarq-agent)")
        self.switches = [switch_plan(self.template, seed, n) for n in shard_numbers(count, 0, 1, start)]
        self._own_root = root is None
        self.root = Path(root) if root else Path(tempfile.mkdtemp(prefix="tarq-fleet-api-"))
        self.cloud: LocalCloud | None = None
        self.fleet: Fleet | None = None
        self.steps: list[dict] = []
        self._clouds: list[LocalCloud] = []
        self._reporter: Reporter | None = None
        self._env: dict = {}
        self._tls_pair = None

    # -- life cycle ------------------------------------------------------------------
    def __enter__(self) -> "FleetRun":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> "FleetRun":
        self.root.mkdir(parents=True, exist_ok=True)
        if self.tls:
            d = self.root / "certs"
            d.mkdir(exist_ok=True)
            ca = certs.make_ca(d)
            self._tls_pair, self._env = certs.sign_server(d, "server", certs.LOCAL_SAN), {"SSL_CERT_FILE": str(ca)}
        self.cloud = self._new_cloud("devcloud")
        self.fleet = Fleet(self.agent, self.cloud.url, self.root, self.switches, self._env, self.nice)
        self.fleet.prepare()
        self._reporter = Reporter(self.device_roots, lambda report: self.cloud.report_agents(report)).start()
        self.fleet.start(self.rate)
        return self

    def stop(self) -> None:
        """Every agent (SIGTERM, then SIGKILL) and every service; the device roots unless given."""
        if self._reporter is not None:
            self._reporter.stop()
        if self.fleet is not None:
            self.fleet.stop()
        for cloud in self._clouds:
            cloud.stop()
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def _new_cloud(self, name: str) -> LocalCloud:
        cloud = LocalCloud(_free_port(), _free_port(), _free_port(), self.root / f"{name}.log", self._tls_pair,
                           self.backlog)
        self._clouds.append(cloud)
        cloud.start()
        return cloud

    # -- what there is ---------------------------------------------------------------
    @property
    def macs(self) -> list[str]:
        return [s.mac for s in self.switches]

    @property
    def console_url(self) -> str:
        return f"http://127.0.0.1:{self.cloud.console_port}/"

    @property
    def control_port(self) -> int:
        return self.cloud.control_port

    def device_roots(self) -> list[Path]:
        return [self.fleet.device_root(rec) for rec in self.fleet.records]

    def device_root(self, mac: str) -> Path:
        for rec in self.fleet.records:
            if rec.switch.mac == mac:
                return self.fleet.device_root(rec)
        raise KeyError(mac)

    def connected_count(self) -> int:
        """Switches whose agent says it is connected now."""
        return self.fleet.snapshot()["connected"]

    def summary(self) -> dict:
        """What the agents' output said so far (as the command line's summary), the state files' sums, the steps."""
        return {**self.fleet.snapshot(), "agent_states": fleet_report(self.device_roots()), "steps": self.steps}

    def metrics(self) -> dict:
        """The current service's /metrics as {(name, ((label, value), ...)): value}."""
        from prometheus_client.openmetrics.parser import text_string_to_metric_families

        return {(s.name, tuple(sorted(s.labels.items()))): s.value
                for f in text_string_to_metric_families(self.cloud.metrics()) for s in f.samples}

    def metric(self, name: str, **labels: str) -> float:
        """One sample of /metrics (0 when the service has no such series yet)."""
        return self.metrics().get((name, tuple(sorted(labels.items()))), 0.0)

    # -- doing ------------------------------------------------------------------------
    def wait_connected(self, timeout: float | None = None) -> float:
        """Seconds from the first start until every switch was connected; raises TimeoutError."""
        limit = timeout if timeout is not None else len(self.switches) / (self.rate or 1e9) + 60
        up = self.fleet.wait_connected(len(self.switches), limit, since=self.fleet.started_at)
        if up is None:
            raise TimeoutError(f"{self.connected_count()} of {len(self.switches)} switches connected within {limit:g} s")
        return up

    def wait_until(self, condition: Callable[["FleetRun"], Any], timeout: float = CONNECT_LIMIT,
                   what: str = "the condition", every: float = 0.5) -> Any:
        """Until condition(self) is truthy (returns it); raises TimeoutError naming `what`."""
        deadline = time.monotonic() + timeout
        while True:
            found = condition(self)
            if found:
                return found
            if time.monotonic() >= deadline:
                raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}")
            time.sleep(every)

    def step(self, text: str) -> dict:
        """One scenario step ("blackout:15", "move:10", "drops:20", "fault:5", "cutoff:5", "wait:3"); returns what
        the command line's summary shows of it, and keeps it in `steps`."""
        name, value = parse_step(text)
        if name == "blackout":
            result: Any = run_blackout(self.fleet, self.cloud, value, [self.backlog])
        elif name == "move":
            target = self._new_cloud(f"devcloud-{len(self._clouds)}")
            result = run_move(self.fleet, self.cloud, target, value)
            self.cloud.stop()
            self.cloud = target
        elif name == "drops":
            result = run_drops(self.fleet, self.cloud, value, self.seed)
        elif name == "wait":
            result = run_wait(value)
        elif name == "cutoff":
            result = run_cutoff(self.fleet, self.cloud, value, self.seed)
        else:
            result = run_fault(self.fleet, self.template, value, self.seed)
        self.steps.append({"step": text, name: result})
        self.cloud.report_agents(fleet_report_of(self.device_roots()))
        return result

    def call(self, mac: str, method: str, params: dict | None = None, timeout: float = 10.0) -> dict:
        """A request through the current service's control port; the answer (reply or error object)."""
        return self.cloud.control().call(mac, method, params, timeout)["answer"]

"""`devcloud snapshot`: a switch, changed by hand, read through its get
methods and cloned into a second simulated switch, which then answers the
same; and the same switch as a fleet template."""

import json
import subprocess

from conftest import REPO

from tools.devcloud.control import ControlServer
from tools.fleet.plan import load_template, switch_plan

ORIGINAL, CLONE = "02:7A:00:00:20:01", "02:7A:00:00:20:02"
COMPARED = ("swxGetVlanSettings", "swxGetLinkAggregationSettings", "swxGetPoeSettings", "swxGetCurrentPortSettings",
            "dxGetStatusUpdateFrequency", "dxGetTimeSettings")


def _without(result, *members):
    return {k: v for k, v in result.items() if k not in ("deviceId", *members)}


def test_a_switch_cloned_into_the_simulator_answers_the_same(devcloud, agent_factory, tmp_path):
    control = ControlServer(devcloud, 0).start()
    try:
        first, second = tmp_path / "first", tmp_path / "second"
        first.mkdir()
        agent_factory(devcloud.url, ORIGINAL, root=first)
        devcloud.wait_for_device(ORIGINAL, timeout=20)
        changes = [
            ("swxSetCurrentPortSettings", {"settings": [{"number": 5, "name": "door camera", "linkSpeed": "100Mbps",
                                                         "duplex": "FULL"}]}),
            ("swxSetLinkAggregationSettings", {"settings": [{"number": 3, "groupId": "1"}, {"number": 4, "groupId": "1"}]}),
            ("swxSetVlanSettings", {"settings": [{"id": 30, "delete": "NO", "name": "cameras",
                                                  "portMembers": [{"number": 6, "included": "TRUNK"}]}]}),
            ("swxSetPoeSettings", {"settings": [{"number": 7, "maxPowerAllocation": "15.4W", "poePriority": "Critical"}]}),
            ("swxSetSystemSettings", {"systemName": "Clone-Me"}),
            ("dxSetStatusUpdateFrequency", {"frequency": 17}),
            ("dxSetTimeSettings", {"timeZone": "+5:30", "daylightSavings": "disabled"}),
        ]
        for method, params in changes:
            assert "result" in devcloud.call(ORIGINAL, method, params), method
        out = second / "sim" / "state.json"
        done = subprocess.run(["/usr/bin/python3", "-m", "tools.devcloud", "snapshot", ORIGINAL, "--out", str(out),
                               "--control-port", str(control.port)], cwd=REPO, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert "as a simulated switch state" in done.stderr
        agent_factory(devcloud.url, CLONE, root=second)
        devcloud.wait_for_device(CLONE, timeout=20)
        for method in COMPARED:
            a, b = (devcloud.call(mac, method)["result"] for mac in (ORIGINAL, CLONE))
            if method == "swxGetPoeSettings":
                # The simulated draw varies by a tenth of a watt from one read to the next.
                assert all(abs(x.pop("powerConsumption") - y.pop("powerConsumption")) <= 0.5
                           for x, y in zip(a["settings"], b["settings"]))
            assert _without(a, "currentTime") == _without(b, "currentTime"), method
        about = [_without(devcloud.call(mac, "dxGetAbout")["result"], "macAddress") for mac in (ORIGINAL, CLONE)]
        assert about[0] == about[1]
        names = [devcloud.call(mac, "swxGetSystemSettings")["result"]["systemName"] for mac in (ORIGINAL, CLONE)]
        assert names == ["Clone-Me", "Clone-Me"]
        links = [{p["port"]: p["linkSpeed"] for p in devcloud.call(mac, "swxGetStatus")["result"]["portsStatus"]}
                 for mac in (ORIGINAL, CLONE)]
        assert links[0] == links[1]

        template = tmp_path / "template.json"
        done = subprocess.run(["/usr/bin/python3", "-m", "tools.devcloud", "snapshot", ORIGINAL, "--template",
                               "--out", str(template), "--control-port", str(control.port)],
                              cwd=REPO, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        plan = switch_plan(load_template(str(template)), 1, 0)  # the fleet takes it as it stands
        assert (plan.platform, plan.firmware) == (about[0]["platform"], about[0]["firmware"])
        linked = sum(1 for n, speed in links[0].items() if n <= 16 and speed not in ("NOT CONNECTED", "DISABLED"))
        assert json.loads(template.read_text())["linkedPorts"] == [linked, linked]
    finally:
        control.stop()

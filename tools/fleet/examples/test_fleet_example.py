"""An example of a cloud team's own test against a fleet, through the fleet's
Python API (docs/fleet.md). Run it from the repository root:

    /usr/bin/python3 -m pytest tools/fleet/examples/test_fleet_example.py -q

or from anywhere with PYTHONPATH set to the repository root.
"""

import pytest

from tools.fleet.api import FleetRun


@pytest.fixture
def run():
    with FleetRun(count=4, start=7000, template={"statusEverySeconds": [3, 3], "logEverySeconds": [0, 0]}) as fleet:
        fleet.wait_connected(timeout=60)
        yield fleet


def test_every_switch_comes_back_after_a_blackout(run):
    run.step("blackout:3")
    run.wait_until(lambda r: r.connected_count() == 4, timeout=60, what="every switch back")
    # The service saw each switch go and come back, and so did the switches themselves.
    assert run.metric("tarq_devcloud_connections_total", kind="reconnect") == 4
    run.wait_until(lambda r: r.metric("tarq_devcloud_agent_reconnects", cause="service") == 4, timeout=20,
                   what="the agents' own count of the reconnections")
    about = run.call(run.macs[0], "dxGetAbout")["result"]
    assert about["deviceId"] == run.macs[0]


def test_a_planted_fault_reaches_the_service(run):
    run.step("fault:100")  # every switch's board temperature read fails with code 8
    run.wait_until(lambda r: r.metric("tarq_devcloud_request_errors_total", code="8") >= 4, timeout=30,
                   what="an error object from every switch")

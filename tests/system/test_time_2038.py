"""Dates past 19 January 2038, where a 32-bit time_t ends: the switch's clock
set past it by a request, the status and event times that follow the clock,
and a server certificate that becomes valid only in 2039, checked against the
switch's clock. scripts/mips.sh runs these against the agent under
qemu-mips, the target whose time_t was 32 bits."""

from __future__ import annotations

import calendar
import datetime
import json
from pathlib import Path

from conftest import DEFAULT_MAC, KeyPair, _openssl, result, signed_for_dates
from wire import PROTOCOL_TIMEOUT

MARCH_2039 = calendar.timegm((2039, 3, 1, 12, 0, 0))


def test_clock_set_past_2038_shows_in_time_settings_and_status(agent, devcloud):
    zone = {"timeZone": "-5:30", "daylightSavings": "disabled"}
    result(devcloud.call(DEFAULT_MAC, "dxSetTimeSettings", zone))
    sent = "2039-03-01T12:00:00"
    result(devcloud.call(DEFAULT_MAC, "dxSetTimeSettings", {**zone, "currentTime": sent}))

    expected = datetime.datetime.fromisoformat(sent + "-05:30")
    shown = result(devcloud.call(DEFAULT_MAC, "dxGetTimeSettings"))["currentTime"]
    status = result(devcloud.call(DEFAULT_MAC, "swxGetStatus"))["dateTime"]
    for text in (shown, status):
        assert datetime.timedelta(0) <= datetime.datetime.fromisoformat(text) - expected <= datetime.timedelta(
            seconds=PROTOCOL_TIMEOUT), (text, sent)


def certificate_from_2039(d: Path) -> tuple[Path, KeyPair]:
    """A CA valid until the 2050s and a localhost certificate it signed that is
    valid only from 1 January 2039 to 1 January 2040."""
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "10000", "-subj", "/CN=Tarq Test CA 2039",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    return d / "ca.pem", signed_for_dates(d, "server", "20390101000000Z", "20400101000000Z")


def test_switch_in_2039_trusts_a_certificate_of_2039_and_stamps_its_events(tmp_path, devcloud_factory,
                                                                           agent_factory, device_root):
    # The certificate is not yet valid by the host's clock: only a check
    # against the switch's own clock lets the agent connect.
    ca, server = certificate_from_2039(tmp_path)
    (device_root / "sim").mkdir()
    (device_root / "sim" / "state.json").write_text(json.dumps({"clock": {"pinned": MARCH_2039}}))
    cloud = devcloud_factory(tls=server)
    agent_factory(f"wss://127.0.0.1:{cloud.port}/", ca=ca)
    cloud.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)

    assert result(cloud.call(DEFAULT_MAC, "swxGetStatus"))["dateTime"] == "2039-03-01T12:00:00+00:00"
    # A saved configuration is logged at the switch's time and reported as an event.
    mark = cloud.mark()
    result(cloud.call(DEFAULT_MAC, "dxSetTimeSettings", {"timeZone": "+1:00", "daylightSavings": "disabled"}))
    saved = cloud.wait_for_device_events(DEFAULT_MAC, 1, timeout=8, after=mark,
                                         pred=lambda e: "configuration saved" in e["message"])
    assert saved[0]["dateTime"] == "2039-03-01T13:00:00"

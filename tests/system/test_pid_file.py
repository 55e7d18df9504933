"""The pid file is for other local processes; the agent never takes a pid
back from it. A file that names another process must neither harm that
process nor keep the agent from moving to the stored server."""

from __future__ import annotations

import subprocess

from conftest import DEFAULT_MAC
from wire import PROTOCOL_TIMEOUT, RETRY_WINDOW


def test_server_change_signals_the_agent_whatever_the_pid_file_says(devcloud_factory, agent_factory,
                                                                      device_root):
    old, new = devcloud_factory(), devcloud_factory()
    agent_factory(old.url)
    old.wait_for_device(DEFAULT_MAC, timeout=PROTOCOL_TIMEOUT)
    bystander = subprocess.Popen(["sleep", "300"])
    try:
        (device_root / "tmp" / "pid.tarq").write_text(str(bystander.pid))
        answer = old.call(DEFAULT_MAC, "dxSetCloudServerUrl", {"url": f"ws://127.0.0.1:{new.port}/",
                                                               "port": str(new.port)})
        assert answer["result"] == {"deviceId": DEFAULT_MAC}
        new.wait_for_device(DEFAULT_MAC, timeout=RETRY_WINDOW)
        assert bystander.poll() is None, "the process named in the pid file was signalled"
    finally:
        bystander.kill()
        bystander.wait()

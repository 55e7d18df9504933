"""`cmake --install` into a temporary prefix: the agent, the systemd unit,
the init script and the environment file both read."""

from __future__ import annotations

import configparser
import json
import os
import re
import shlex
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO, agent_binary


@pytest.fixture(scope="module")
def prefix(tmp_path_factory) -> Path:
    build = agent_binary().parent
    if not (build / "cmake_install.cmake").exists() or not os.access(agent_binary(), os.X_OK):
        pytest.skip(f"no configured build with an agent in {build}")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, capture_output=True)
    return prefix


def env_file(path: Path) -> dict[str, str]:
    values = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, value = line.partition("=")
        assert name.isidentifier() and name.isupper(), line
        values[name] = value
    return values


def test_the_agent_is_installed(prefix):
    binary = prefix / "bin" / "tarq-agent"
    assert os.access(binary, os.X_OK)
    done = subprocess.run([str(binary), "--version"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0 and done.stdout.startswith("tarq-agent ")


def test_the_environment_file_names_url_and_mac(prefix):
    values = env_file(prefix / "etc" / "default" / "tarq-agent")
    assert values["TARQ_URL"].startswith(("ws://", "wss://"))
    assert len(values["TARQ_MAC"].split(":")) == 6
    assert "TARQ_ROOT" in values


def test_the_systemd_unit(prefix):
    path = prefix / "lib" / "systemd" / "system" / "tarq-agent.service"
    unit = configparser.ConfigParser(strict=True, interpolation=None)
    unit.optionxform = str
    unit.read_string(path.read_text())
    assert set(unit.sections()) == {"Unit", "Service", "Install"}
    service = unit["Service"]
    assert service["Restart"] == "on-failure"
    assert service["Type"] == "simple"  # the agent stays in the foreground
    assert service["EnvironmentFile"].endswith("/etc/default/tarq-agent")
    # The stored server when a move set it, TARQ_URL otherwise ($$ is systemd's $).
    command = shlex.split(service["ExecStart"])
    assert command[:2] == ["/bin/sh", "-c"] and len(command) == 3
    found = re.fullmatch(r'url=\$\$\((/\S*/bin/tarq-agent) --start-server "\$\$TARQ_URL"\) \|\| url="\$\$TARQ_URL"; '
                         r'exec (\S+) "\$\$url" "\$\$TARQ_MAC"', command[2])
    assert found and found.group(1) == found.group(2), command[2]
    assert service["KillSignal"] == "SIGTERM"
    # SIGUSR1, only when a usable server is stored.
    reload = shlex.split(service["ExecReload"])
    assert reload[:2] == ["/bin/sh", "-c"] and len(reload) == 3
    assert re.fullmatch(r'/\S*/bin/tarq-agent --stored-server >/dev/null 2>&1 \|\| \{ .* exit 1; \}; '
                        r'exec /bin/kill -USR1 \$\{MAINPID\}', reload[2]), reload[2]
    assert unit["Install"]["WantedBy"] == "multi-user.target"


def test_the_systemd_unit_is_sandboxed(prefix):
    """systemd's own score of the installed unit: 9.6 with no sandboxing at
    all; 4.0 or lower is asked for."""
    unit = prefix / "lib" / "systemd" / "system" / "tarq-agent.service"
    done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
                          capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for tarq-agent\.service: (\d+\.\d+)", done.stdout)
    assert found, done.stdout + done.stderr
    print(f"systemd-analyze security exposure: {found.group(1)}")
    assert float(found.group(1)) <= 4.0


def test_the_init_script(prefix):
    script = prefix / "etc" / "init.d" / "tarq-agent"
    mode = script.stat().st_mode
    assert mode & stat.S_IXUSR and mode & stat.S_IXGRP and mode & stat.S_IXOTH
    text = script.read_text()
    assert text.startswith("#!/bin/sh\n")
    assert "### BEGIN INIT INFO" in text and "### END INIT INFO" in text
    assert subprocess.run(["sh", "-n", str(script)], capture_output=True).returncode == 0
    # Without an argument it says how to use it and fails.
    done = subprocess.run(["sh", str(script)], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and "start|stop|restart|reload|force-reload|status" in done.stderr


def test_install_into_a_firmware_image_tree(tmp_path):
    """DESTDIR puts the files under the image's tree, below the configured
    prefix, while every path written into them stays the one on the switch."""
    build = agent_binary().parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"no configured build in {build}")
    cache = (build / "CMakeCache.txt").read_text()
    configured = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)
    image = tmp_path / "image"
    subprocess.run(["cmake", "--install", str(build)], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(image)})
    under = image / configured.lstrip("/")
    for path in ("bin/tarq-agent", "lib/systemd/system/tarq-agent.service", "etc/init.d/tarq-agent",
                 "etc/default/tarq-agent"):
        assert (under / path).is_file(), path
    for path in ("lib/systemd/system/tarq-agent.service", "etc/init.d/tarq-agent"):
        text = (under / path).read_text()
        assert f"{configured.rstrip('/')}/bin/tarq-agent" in text and str(image) not in text, path


@pytest.mark.parametrize("record", ["fresh", "none-stored", "moved"])
def test_the_init_script_starts_and_stops_the_agent(prefix, tmp_path, devcloud, free_port, record):
    """The installed script reading a settings file that points its paths
    into the test's folder: start runs the agent in the background with the
    settings file's MAC and the server stored in the switch's cloud record
    when a move of the cloud set it there, the settings file's URL otherwise
    (a fresh root, whose default record names a server of its own, or no
    usable server stored); reload sends SIGUSR1; stop ends it with SIGTERM
    (close code 1001). Each says what it did."""
    stored = record == "moved"
    mac = "02:00:00:00:14:0A"
    root = tmp_path / "root"
    (root / "sim").mkdir(parents=True)
    nobody = f"ws://127.0.0.1:{free_port()}/"
    if record != "fresh":
        cloud = {"url": devcloud.url, "port": devcloud.port} if stored else {"url": "", "port": 0}
        (root / "sim" / "state.json").write_text(json.dumps({"cloud": cloud}))
    if stored:
        (root / "mnt").mkdir()
        (root / "mnt" / "tarq-server").write_text(f"moved-to {devcloud.url}\n")
    defaults = tmp_path / "tarq-agent.default"
    pidfile, log = tmp_path / "agent.pid", tmp_path / "agent.log"
    # The settings file moves the agent, its pid file and its log.
    defaults.write_text(f"TARQ_URL={nobody if stored else devcloud.url}\nTARQ_MAC={mac}\nTARQ_ROOT={root}\n"
                        f"DAEMON={prefix / 'bin' / 'tarq-agent'}\nPIDFILE={pidfile}\nTARQ_LOG={log}\n")
    lines = []
    for line in (prefix / "etc" / "init.d" / "tarq-agent").read_text().splitlines():
        lines.append(f"DEFAULTS={defaults}" if line.startswith("DEFAULTS=") else line)
    script = tmp_path / "tarq-agent.init"
    script.write_text("\n".join(lines) + "\n")

    def run(action: str) -> subprocess.CompletedProcess:
        return subprocess.run(["sh", str(script), action], capture_output=True, text=True, timeout=20)

    started = run("start")
    assert started.returncode == 0
    try:
        pid = pidfile.read_text().strip()
        assert started.stdout == f"tarq-agent started (pid {pid}, server {devcloud.url}, log {log})\n"
        devcloud.wait_for_device(mac)
        # The agent's own account follows: connected, and to which server.
        status = run("status")
        assert status.returncode == 0 and status.stdout.startswith(f"tarq-agent is running (pid {pid})\n")
        assert devcloud.url.rstrip("/") in status.stdout, status.stdout
        # reload: SIGUSR1, and the agent connects again to the stored server;
        # with none stored no signal, and the connection stays.
        if record == "fresh":
            # Not reloaded: the default record names a server of the
            # simulator's own, which a reload would move the agent to.
            assert run("stop").returncode == 0
            assert "starting on the setting's" in log.read_text()
            return
        reloaded = run("reload")
        if stored:
            assert reloaded.returncode == 0 and reloaded.stdout.startswith(f"tarq-agent reloaded (pid {pid}")
            deadline = time.monotonic() + 10
            while len(devcloud.connections(mac)) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            assert reloaded.returncode == 1 and "no usable server stored" in reloaded.stderr
            time.sleep(0.5)
        assert len(devcloud.connections(mac)) == (2 if stored else 1)
        stopped = run("stop")
        assert stopped.returncode == 0 and stopped.stdout == f"tarq-agent stopped (pid {pid})\n"
        assert run("status").returncode == 3
        # A pid file whose process is gone: "dead, pid file left" (1).
        pidfile.write_text(pid + "\n")
        assert run("status").returncode == 1
        pidfile.unlink()
        assert run("stop").stdout == "tarq-agent is not running\n"
        assert run("reload").returncode == 7
        deadline = time.monotonic() + 5
        while devcloud.connections(mac)[-1]["close_code"] is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert devcloud.connections(mac)[-1]["close_code"] == 1001
        log = log.read_text()
        assert f"Connected to {devcloud.url}" in log and "Stopping on SIGTERM" in log
        # The script's default level is info: no copy of every frame.
        assert "text frame" not in log
    finally:
        if pidfile.exists():
            subprocess.run(["kill", "-KILL", pidfile.read_text().strip()], capture_output=True)


def test_with_the_prefix_usr_the_settings_init_script_and_logrotate_go_to_etc(tmp_path):
    """A packager's -DCMAKE_INSTALL_PREFIX=/usr: the files an administrator
    edits live in /etc (the install's sysconfdir), and the unit and the
    script read the settings file there."""
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-DCMAKE_INSTALL_PREFIX=/usr", "-DTARQ_TESTS=OFF"],
                   check=True, capture_output=True, timeout=120)
    image = tmp_path / "image"
    subprocess.run(["cmake", "--install", str(build), "--component", "service"], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(image)})
    for path in ("etc/default/tarq-agent", "etc/init.d/tarq-agent", "etc/logrotate.d/tarq-agent",
                 "usr/lib/systemd/system/tarq-agent.service"):
        assert (image / path).is_file(), path
    assert not (image / "usr" / "etc").exists()
    assert "DEFAULTS=/etc/default/tarq-agent\n" in (image / "etc/init.d/tarq-agent").read_text()
    unit = (image / "usr/lib/systemd/system/tarq-agent.service").read_text()
    assert "EnvironmentFile=/etc/default/tarq-agent\n" in unit
    assert "/usr/bin/tarq-agent --stored-server" in unit


def test_logrotate_rotates_the_init_scripts_log_while_it_is_written(prefix, tmp_path):
    """The installed snippet under the real logrotate: the log the agent
    holds open for appending is copied aside and cut in place, and the next
    line lands at the start of the emptied file."""
    snippet = (prefix / "etc" / "logrotate.d" / "tarq-agent").read_text()
    assert "/var/log/tarq-agent.log {" in snippet
    log = tmp_path / "tarq-agent.log"
    conf = tmp_path / "logrotate.conf"
    conf.write_text(snippet.replace("/var/log/tarq-agent.log", str(log)))
    with open(log, "a") as writer:  # the init script's >> redirection
        writer.write("x" * (300 << 10) + "\n")
        writer.flush()
        done = subprocess.run(["logrotate", "-s", str(tmp_path / "state"), str(conf)], capture_output=True,
                              text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        writer.write("after the rotation\n")
        writer.flush()
    assert log.read_text() == "after the rotation\n"
    assert (tmp_path / "tarq-agent.log.1").stat().st_size > 300 << 10

"""Starting the agent as its users do: the command line, --help and
--version, the device root it refuses, the stored server it falls back to,
and a hand-edited state file it refuses."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_MAC, REPO, agent_binary
from wire import PROTOCOL_TIMEOUT

USAGE = "Usage: {} device_server_url mac_address\n"


def run_agent(args: list[str], cwd: Path, root: Path | None, timeout: float = 10) -> subprocess.CompletedProcess:
    """Runs the agent to its end (a start it refuses, or --help)."""
    binary = agent_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"agent binary {binary} not built")
    env = {k: v for k, v in os.environ.items() if k != "TARQ_ROOT"}
    if root is not None:
        env["TARQ_ROOT"] = str(root)
    return subprocess.run([str(binary), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def tree(path: Path) -> list[str]:
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


@pytest.fixture
def running_agent(devcloud, agent_factory, device_root):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC)
    assert (device_root / "tmp" / "pid.tarq").read_text() == str(agent.pid)
    # Its last file of a start: the server it completed a handshake with,
    # written just after the handshake the service has already seen.
    deadline = time.monotonic() + 10
    while not (device_root / "mnt" / "tarq-server").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    return agent


# A second start beside a running agent used to take over its pid file
# before it looked at its arguments, so the running agent could no longer be
# told to move to another server; it also made device folders wherever it
# was started.
@pytest.mark.parametrize(
    "args, status, exact",
    [
        (["--help"], 0, None),
        (["--version"], 0, None),
        ([], 255, True),
        (["ws://127.0.0.1:1/"], 255, True),
        (["ws://127.0.0.1:1/", DEFAULT_MAC, "extra"], 255, True),
        # The MAC goes into the opening handshake: a quote and CR LF used to
        # add a header there, 100 KB to overflow it ("Unusable server URL").
        (["ws://127.0.0.1:1/", 'AA:BB:CC:DD:EE:01"\r\nX-Injected: 1'], 255, True),
        (["ws://127.0.0.1:1/", "A" * 100_000], 255, True),
        (["ws://127.0.0.1:1/", "AA:BB:CC:DD:EE"], 255, True),
        (["ws://127.0.0.1:1/", "AA:BB:CC:DD:EE:0G"], 255, True),
        (["ws://127.0.0.1:1/", "AA:BB-CC:DD:EE:01"], 255, True),
    ],
    ids=["help", "version", "no-arguments", "one-argument", "three-arguments", "mac-with-header",
         "mac-100k", "mac-five-pairs", "mac-not-hex", "mac-mixed-separators"],
)
def test_a_mistyped_start_leaves_a_running_agent_alone(running_agent, device_root, tmp_path, args, status, exact):
    before = tree(device_root)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = run_agent(args, cwd=elsewhere, root=device_root)
    assert done.returncode == status
    if exact:
        assert done.stdout == USAGE.format(agent_binary())
    assert done.stderr == ""
    assert (device_root / "tmp" / "pid.tarq").read_text() == str(running_agent.pid)
    assert tree(device_root) == before
    # Without TARQ_ROOT the working directory is the device root: nothing is made there either.
    assert run_agent(args, cwd=elsewhere, root=None).returncode == status
    assert tree(elsewhere) == []


def test_help_describes_the_command_line(tmp_path):
    done = run_agent(["--help"], cwd=tmp_path, root=tmp_path)
    assert done.returncode == 0
    assert done.stdout.startswith(USAGE.format(agent_binary()))
    for word in ("--version", "--stored-server", "SIGTERM", "SIGUSR1", "wss://", "TARQ_ROOT"):
        assert word in done.stdout


def git_revision() -> str | None:
    try:
        done = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True, timeout=10)
    except OSError:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def test_version_names_the_project_version_and_the_git_revision(tmp_path):
    done = run_agent(["--version"], cwd=tmp_path, root=tmp_path)
    assert done.returncode == 0
    cmake = (REPO / "CMakeLists.txt").read_text()
    version = re.search(r"project\(tarq_agent VERSION (\S+)", cmake).group(1)
    m = re.fullmatch(r"tarq-agent (\S+)(?: \(([0-9a-f]{7,}(?:-dirty)?)\))?\n", done.stdout)
    assert m, done.stdout
    assert m.group(1) == version
    if git_revision():
        # A commit of this checkout (the binary may be older than HEAD).
        assert m.group(2), done.stdout
        known = subprocess.run(["git", "-C", str(REPO), "cat-file", "-e", m.group(2).split("-")[0] + "^{commit}"],
                               capture_output=True)
        assert known.returncode == 0, done.stdout


def test_the_version_header_needs_no_git(tmp_path):
    """A source tarball has no .git: the version is then the project's alone."""
    source = tmp_path / "tarball"
    source.mkdir()
    header = tmp_path / "tarq_version.h"
    for revision, expected in (("", ""), ("abc1234", "abc1234")):
        subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUTPUT={header}", "-DVERSION=9.8.7",
                        f"-DGIT_REVISION={revision}", "-P", str(REPO / "scripts" / "version.cmake")],
                       check=True, capture_output=True)
        text = header.read_text()
        assert '#define TARQ_VERSION "9.8.7"' in text
        assert f'#define TARQ_GIT_REVISION "{expected}"' in text


# -- the device root ---------------------------------------------------------------
def _not_a_directory(tmp_path: Path) -> tuple[Path, str]:
    root = tmp_path / "file"
    root.write_text("")
    return root, "is not a directory"


def _missing(tmp_path: Path) -> tuple[Path, str]:
    return tmp_path / "no-such-root", "No such file or directory"


def _sim_is_a_file(tmp_path: Path) -> tuple[Path, str]:
    root = tmp_path / "root-with-file"
    root.mkdir()
    (root / "sim").write_text("")
    return root, "is not a directory"


@pytest.mark.parametrize("make", [_missing, _not_a_directory, _sim_is_a_file])
def test_an_unusable_device_root_refuses_to_start(tmp_path, make):
    root, reason = make(tmp_path)
    before = tree(tmp_path)
    done = run_agent(["ws://127.0.0.1:1/", DEFAULT_MAC], cwd=tmp_path, root=root)
    assert done.returncode == 1
    assert str(root) in done.stderr and reason in done.stderr
    assert done.stdout == ""
    assert tree(tmp_path) == before


def test_a_device_root_that_cannot_be_written_refuses_to_start(request):
    """As an unprivileged user, since root may write anywhere."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    binary = agent_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"agent binary {binary} not built")
    # pytest's folders are private to root; the unprivileged user needs a
    # path it can reach.
    outer = Path(tempfile.mkdtemp(prefix="tarq-ro-"))
    request.addfinalizer(lambda: shutil.rmtree(outer, ignore_errors=True))
    os.chmod(outer, 0o755)
    root = outer / "read-only"
    root.mkdir()
    os.chmod(root, 0o555)
    env = {"TARQ_ROOT": str(root), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", str(binary)],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("the agent binary is not reachable by an unprivileged user here")
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(binary),
                           "ws://127.0.0.1:1/", DEFAULT_MAC], cwd=root, env=env, capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 1
    assert f"{root} cannot be written" in done.stderr
    assert tree(root) == []


# -- the stored server ------------------------------------------------------------------
def test_the_default_stored_server_is_the_development_service_on_loopback(agent_factory, device_root):
    """An unusable URL on the command line falls back to the stored server,
    which on a new simulated switch is the development cloud service's
    default address: nothing outside the machine is looked up."""
    agent = agent_factory("http://not-a-websocket-url/")
    agent.wait_for_output("Unusable server URL: http://not-a-websocket-url/\n")
    agent.wait_for_output(" Connecting to ws://127.0.0.1:8765/\n")
    agent.stop()  # before it talks to whatever listens there
    cloud = json.loads((device_root / "sim" / "state.json").read_text())["cloud"]
    assert (cloud["url"], cloud["port"]) == ("ws://127.0.0.1:8765/", 8765)
    defaults = re.search(r"DEFAULT_PORT = (\d+)", (REPO / "tools" / "devcloud" / "cli.py").read_text())
    assert int(defaults.group(1)) == 8765


# A port that is no port used to connect to port 80, or to reach the resolver.
@pytest.mark.parametrize("url", ["ws://127.0.0.1:4294967377/", "ws://127.0.0.1:" + "9" * 5000 + "/",
                                 "ws://127.0.0.1:-1/", "ws://[::1/"],
                         ids=["port-over-32-bits", "port-of-5000-nines", "negative-port", "unclosed-bracket"])
def test_a_command_line_url_with_no_usable_port_or_host_is_unusable(agent_factory, url):
    agent = agent_factory(url)
    agent.wait_for_output(f"Unusable server URL: {url}\n")
    agent.wait_for_output(" Connecting to ws://127.0.0.1:8765/\n")


@pytest.mark.parametrize(
    "cloud, printed",
    [
        (None, "ws://127.0.0.1:8765/\n"),  # a new switch's record
        ({"url": "wss://[::1]/agent", "port": 9443}, "wss://[::1]:9443/agent\n"),  # the stored port wins
        ({"url": "ws://", "port": 8765}, None),
        ({"url": "ws://127.0.0.1/", "port": 0}, None),
        ({"url": "", "port": 8765}, None),
    ],
    ids=["default", "ipv6-stored-port", "no-host", "port-0", "empty"],
)
def test_stored_server_prints_the_record_for_the_start_scripts(device_root, tmp_path, cloud, printed):
    if cloud is not None:
        (device_root / "sim").mkdir()
        (device_root / "sim" / "state.json").write_text(json.dumps({"cloud": cloud}))
    done = run_agent(["--stored-server"], cwd=tmp_path, root=device_root)
    assert (done.returncode, done.stdout) == ((0, printed) if printed else (1, ""))
    assert not (device_root / "tmp" / "pid.tarq").exists()


# -- a hand-edited state file ---------------------------------------------------------------
def test_a_malformed_state_file_is_kept_before_the_next_change(devcloud, agent_factory, device_root):
    agent = agent_factory(devcloud.url)
    devcloud.wait_for_device(DEFAULT_MAC)
    state = device_root / "sim" / "state.json"
    edit = state.read_text().replace('"systemName"', '"systemName" "Lab-1",', 1)
    new = state.with_name("state.json.new")
    new.write_text(edit)
    new.rename(state)
    since = agent.mark()
    answer = devcloud.call(DEFAULT_MAC, "dxSetStatusUpdateFrequency", {"deviceId": DEFAULT_MAC, "frequency": 30},
                           timeout=PROTOCOL_TIMEOUT)
    assert "result" in answer
    end = agent.wait_for_output("; kept as ", since=since)
    kept = Path(agent.output()[end:].splitlines()[0])
    assert kept.parent == state.parent
    assert re.fullmatch(r"state\.json\.refused-\d{8}T\d{6}Z(\.\d+)?", kept.name)
    assert kept.read_text() == edit
    assert json.loads(state.read_text())["cloud"]["frequency"] == 30

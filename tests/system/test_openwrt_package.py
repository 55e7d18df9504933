"""The OpenWrt package (dist/openwrt/Makefile) read by make with a stand-in
for an OpenWrt tree (tests/system/openwrt_stub): its packages, their
dependencies and CMake options, and its install commands run against what
`cmake --install` puts in a tree configured for the prefix /usr, as OpenWrt's
cmake.mk configures it. (No OpenWrt SDK is at hand here: the feeds' own
build is not run.)"""
import os
import subprocess

import pytest

from conftest import REPO, agent_binary

STUB = REPO / "tests" / "system" / "openwrt_stub"


def make(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["make", "-s", "-C", str(REPO / "dist" / "openwrt"), f"TOPDIR={STUB}", *args],
                          capture_output=True, text=True, timeout=60)


def test_the_packages_and_their_dependencies():
    done = make("show-tarq-agent", "show-tarq-platform-check", "show-cmake-options")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert "DEPENDS +libopenssl +cJSON +libminiupnpc +libstdcpp +libatomic" in out
    assert "PACKAGE tarq-platform-check" in out
    options = next(line for line in out if line.startswith("CMAKE_OPTIONS")).split()
    assert {"-DTARQ_DEVICE_BUILD=ON", "-DTARQ_TESTS=OFF"} <= set(options)


def test_the_install_commands_find_what_cmake_installs(tmp_path):
    agent, kit = agent_binary(), agent_binary().parent / "tarq-platform-check"
    if not (os.access(agent, os.X_OK) and os.access(kit, os.X_OK)):
        pytest.skip("the agent and the kit are not built")
    build, tree, ipkg = tmp_path / "build", tmp_path / "install", tmp_path / "ipkg"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-DCMAKE_INSTALL_PREFIX=/usr", "-DTARQ_TESTS=OFF"],
                   check=True, capture_output=True, timeout=120)
    subprocess.run(["cmake", "--install", str(build), "--component", "service"], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(tree)})
    # The programs as the package's own build would install them.
    (tree / "usr" / "bin").mkdir(parents=True)
    for program in (agent, kit):
        subprocess.run(["install", "-m0755", str(program), str(tree / "usr" / "bin")], check=True)
    done = make("install-tarq-agent", "install-tarq-platform-check", f"PKG_INSTALL_DIR={tree}", f"IPKG={ipkg}")
    assert done.returncode == 0, done.stderr
    for path in ("usr/bin/tarq-agent", "usr/bin/tarq-platform-check", "etc/init.d/tarq-agent",
                 "etc/default/tarq-agent", "etc/logrotate.d/tarq-agent"):
        assert (ipkg / path).is_file(), path
    assert os.access(ipkg / "etc" / "init.d" / "tarq-agent", os.X_OK)
    assert "DEFAULTS=/etc/default/tarq-agent" in (ipkg / "etc" / "init.d" / "tarq-agent").read_text()

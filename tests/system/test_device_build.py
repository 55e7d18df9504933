"""Configuring the device build: without the firmware's platform libraries it
stops at configure time and names what is missing, rather than configuring
and failing at link time. (scripts/device-build.sh links and runs it against
the simulated switch's libraries.)"""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from conftest import REPO


@pytest.mark.parametrize("present, named", [
    (None, "pass -DTARQ_PLATFORM_SDK=DIR"),
    ([], "lacks the platform libraries: {sdk}/lib/libsal.so (or .a), {sdk}/lib/libfds.so (or .a), "
         "{sdk}/lib/libcmd.so (or .a)"),
    (["libsal.so", "libcmd.a"], "lacks the platform libraries: {sdk}/lib/libfds.so (or .a)"),
])
def test_configure_names_the_missing_platform_libraries(tmp_path, present, named):
    sdk = tmp_path / "sdk"
    args = ["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-DTARQ_DEVICE_BUILD=ON"]
    if present is not None:
        (sdk / "lib").mkdir(parents=True)
        for name in present:
            (sdk / "lib" / name).write_bytes(b"")
        args.append(f"-DTARQ_PLATFORM_SDK={sdk}")
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert named.format(sdk=sdk) in " ".join(done.stderr.split()), done.stderr

"""What a build needs from the system: fmt's headers at build time, and no fmt library at run time."""

import shutil
import subprocess
from pathlib import Path

import pytest

import _korvelproto

ROOT = Path(__file__).resolve().parents[2]


def test_configuring_without_fmt_names_the_package_to_install(tmp_path):
    cmake = shutil.which("cmake") or pytest.skip("cmake is not installed")
    done = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DCMAKE_DISABLE_FIND_PACKAGE_fmt=TRUE",
                           "-DKORVEL_BUILD_TESTS=OFF", "-DKORVEL_BUILD_PYTHON=OFF"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "The fmt library was not found. Install its headers (Debian and Ubuntu: apt-get install libfmt-dev;" in message


def test_the_module_needs_no_fmt_library():
    readelf = shutil.which("readelf") or pytest.skip("readelf is not installed")
    dynamic = subprocess.run([readelf, "--dynamic", _korvelproto.__file__], capture_output=True, text=True,
                             check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    assert not [library for library in needed if "fmt" in library]

"""Missing-library hints name a pip command that works for how the package was installed, and each
extra brings every library its calls import."""

import shlex
import subprocess
import sys
from pathlib import Path

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

from korvelproto.install_hint import arguments_for, extra_requirements, install_command
from korvelproto.result_columns import require

ROOT = Path(__file__).resolve().parents[2]
REQUIREMENTS = ["pyarrow>=15"]


@pytest.fixture
def wheel(tmp_path):
    path = tmp_path / "korvelproto-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl"
    path.write_bytes(b"")
    return path


@pytest.mark.parametrize("installed, expected", [
    (lambda tmp, wheel: None, lambda tmp, wheel: ["korvelproto[arrow]"]),
    (lambda tmp, wheel: {"url": wheel.as_uri(), "archive_info": {}}, lambda tmp, wheel: [f"{wheel}[arrow]"]),
    (lambda tmp, wheel: {"url": (tmp / "gone.whl").as_uri(), "archive_info": {}}, lambda tmp, wheel: REQUIREMENTS),
    (lambda tmp, wheel: {"url": tmp.as_uri(), "dir_info": {}}, lambda tmp, wheel: [f"{tmp}[arrow]"]),
    (lambda tmp, wheel: {"url": tmp.as_uri(), "dir_info": {"editable": True}},
     lambda tmp, wheel: ["-e", f"{tmp}[arrow]"]),
    (lambda tmp, wheel: {"url": "https://example.org/korvelproto-0.1.0.tar.gz", "archive_info": {}},
     lambda tmp, wheel: ["korvelproto[arrow] @ https://example.org/korvelproto-0.1.0.tar.gz"]),
    (lambda tmp, wheel: {"url": "https://example.org/korvelproto.git", "vcs_info": {"vcs": "git", "commit_id": "ab12"}},
     lambda tmp, wheel: ["korvelproto[arrow] @ git+https://example.org/korvelproto.git@ab12"]),
], ids=["index", "wheel file", "wheel file gone", "source folder", "editable source folder", "archive url", "git"])
def test_pip_arguments_follow_how_the_package_was_installed(tmp_path, wheel, installed, expected):
    assert arguments_for(installed(tmp_path, wheel), "arrow", REQUIREMENTS) == expected(tmp_path, wheel)


def test_the_requirements_of_an_extra_come_from_its_markers():
    requires = ["numpy>=1.24", 'pandas>=2.0; extra == "pandas"', "pyarrow>=15; extra == 'pandas'",
                'pyarrow>=15 ; extra == "arrow"', 'polars>=1.0; extra == "polars"']
    assert extra_requirements(requires, "pandas") == ["pandas>=2.0", "pyarrow>=15"]
    assert extra_requirements(requires, "arrow") == ["pyarrow>=15"]


EXTRAS = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]


def names(requirements: list[str]) -> set[str]:
    return {requirement.split(">")[0].split("=")[0].split("[")[0].lower() for requirement in requirements}


@pytest.mark.parametrize("extra, libraries", [
    ("pandas", {"pandas", "pyarrow"}),  # query_df and to_pandas read through Arrow
    ("arrow", {"pyarrow"}),
    ("polars", {"polars", "pyarrow"}),
    ("cli", {"pyarrow", "prompt_toolkit"}),  # the command line reads through Arrow; its shell
    ("progress", {"tqdm"}),  # progress=True's bar
    ("otel", {"opentelemetry-api"}),  # korvelproto.otel's spans
    ("all", {"pandas", "pyarrow", "polars", "prompt_toolkit", "tqdm", "opentelemetry-api"}),
    ("ray", {"ray", "pyarrow"}),  # read_cypher's blocks are Arrow tables
    ("dask", {"dask", "pandas", "pyarrow"}),  # its partitions are query_df's frames
])
def test_each_extra_brings_what_its_calls_import(extra, libraries):
    assert names(EXTRAS[extra]) == libraries


def test_a_missing_library_hint_is_a_pip_command_that_installs_the_extra():
    with pytest.raises(ImportError) as raised:
        require("korvelproto_missing_library", "arrow")
    prefix = "this needs korvelproto_missing_library, which is not installed: "
    message = str(raised.value)
    assert message == prefix + install_command("arrow")
    command = shlex.split(message[len(prefix):])
    assert command[:4] == [sys.executable, "-m", "pip", "install"]
    # pip resolves it here without an index: the libraries are installed, so is what builds the package.
    done = subprocess.run([*command, "--dry-run", "--no-index", "--no-build-isolation",
                           "--disable-pip-version-check"], capture_output=True, text=True, timeout=300, cwd="/")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "does not provide the extra" not in done.stdout + done.stderr


@pytest.mark.parametrize("module, library, extra", [
    ("korvelproto.ray", "ray.data", "ray"),
    ("korvelproto.dask", "dask.dataframe", "dask"),
])
def test_a_cluster_engines_module_without_its_engine_names_the_extra(module, library, extra):
    # The engine is hidden from the import system of a fresh interpreter, as if not installed.
    hidden = f"import sys; sys.modules[{library.split('.')[0]!r}] = None; import {module}"
    done = subprocess.run([sys.executable, "-c", hidden], capture_output=True, text=True, timeout=300)
    assert done.returncode == 1
    expected = f"ImportError: this needs {library}, which is not installed: {install_command(extra)}"
    assert done.stderr.rstrip().splitlines()[-1] == expected

"""A user's script that uses the README's API is clean under ``mypy --strict`` and ``pyright``.

The checkers find the package as the tests import it: an installed wheel through the interpreter's
site-packages (its ``py.typed`` and the stubs of ``_korvelproto``), or the development build
through the search path. Errors inside the package itself are not reported, as for any installed
library; the script's own lines must type-check, including the result's ``TypedDict``.
"""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import _korvelproto
import korvelproto

USER_SCRIPT = """
    import numpy as np
    import numpy.typing as npt

    import korvelproto
    import korvelproto.demo
    from korvelproto.testing import Status

    def ages(client: korvelproto.Client) -> npt.NDArray[np.int64]:
        result: korvelproto.QueryResult = client.query("MATCH (p:Person) RETURN p.age AS age")
        values = result["data"]["age"]
        assert isinstance(values, np.ndarray)
        kind: str = result["dtypes"]["age"]
        time: float = result["time"]
        print(kind, time)
        return values.astype(np.int64)

    def main() -> None:
        with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port, graph="g") as client:
            client.commit = "ab12"
            client.change = None
            print(client.graph, client.commit, client.change, client.connected, client.host, client.port)
            frame = client.query_df("MATCH (p:Person) RETURN p.score AS score")
            print(frame, client.query_arrow("RETURN 1"), client.query_polars("RETURN 1"))
            with client.stream("MATCH (p:Person) RETURN p.name AS name") as stream:
                for batch in stream:
                    print(batch.num_rows, stream.time)
            try:
                ages(client)
            except korvelproto.QueryError as error:
                print(error.status, error.code, error.server_message, Status.PARSE_ERROR.value)
            except (korvelproto.InvalidSettingError, korvelproto.InternalError) as error:
                checked: korvelproto.KorvelError = error
                print(checked, korvelproto.FatalError, korvelproto.STATUS_CODES["OK"])
            except korvelproto.KorvelError as error:
                print(str(error))
            table = korvelproto.to_arrow(client.query("RETURN 1"))
            print(table, korvelproto.__version__)

    main()
"""


def package_paths() -> list[str]:
    """Folders a checker must search: none for an installed package, else those of the build."""
    site = sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]
    folders = {os.path.dirname(os.path.dirname(korvelproto.__file__)), os.path.dirname(_korvelproto.__file__)}
    return sorted(folder for folder in folders if folder not in site)


@pytest.fixture
def user_script(tmp_path: Path) -> Path:
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(USER_SCRIPT), encoding="utf-8")
    return script


def test_mypy_strict_is_clean_on_a_user_script(user_script):
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=os.pathsep.join(package_paths()))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--python-executable", sys.executable, "--cache-dir", str(user_script.parent / "cache"),
         str(user_script)], capture_output=True, text=True, env=env, cwd=user_script.parent)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found")


def test_pyright_is_clean_on_a_user_script(user_script):
    pytest.importorskip("pyright")
    config = {"extraPaths": package_paths(), "pythonVersion": "%d.%d" % sys.version_info[:2],
              "typeCheckingMode": "strict", "reportMissingTypeStubs": False}
    (user_script.parent / "pyrightconfig.json").write_text(json.dumps(config))
    done = subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(user_script)],
        capture_output=True, text=True, cwd=user_script.parent, timeout=300,
        env=dict(os.environ, PYRIGHT_PYTHON_GLOBAL_NODE="0"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout

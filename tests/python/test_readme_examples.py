"""Every python example of the README runs as written, each in an interpreter of its own.

The examples start the bundled demo server themselves (``korvelproto.demo.server()``), so they
run against real sockets as a user's copy would. They run from a folder outside the source tree,
so the package imported is the one the tests run against (the development build or an installed
wheel).
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def readme_examples() -> list[tuple[int, str]]:
    """(line of the opening fence, source) of every python block of the README."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start()) + 1, match.group(1)) for match in _BLOCK.finditer(text)]


EXAMPLES = readme_examples()


def test_the_readme_has_python_examples():
    assert len(EXAMPLES) >= 2


@pytest.mark.parametrize("source", [source for _, source in EXAMPLES],
                         ids=[f"README line {line}" for line, _ in EXAMPLES])
def test_readme_example_runs_as_written(source, tmp_path, tmp_path_factory):
    script = tmp_path / "example.py"
    script.write_text(source, encoding="utf-8")
    # A Ray that an example starts keeps its files in a folder of the tests', whose name is short
    # enough for the paths of Ray's sockets.
    env = dict(os.environ, RAY_TMPDIR=str(tmp_path_factory.mktemp("ray")))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""

"""The examples in the package's docstrings run as doctests, and the texts agree on the wait tick.

The examples start the servers they query (the demo server, the reference server) in processes of
their own, so they run against real sockets as a reader's copy would.
"""

import doctest
import importlib
import pkgutil
import re
from pathlib import Path

import pytest

import korvelproto
from korvelproto.client import Client

ROOT = Path(__file__).resolve().parents[2]
WAIT_CONTROL = ROOT / "net" / "korvel_proto_client" / "WaitControl.h"


def package_modules() -> list[str]:
    names = ["korvelproto"]
    names += [info.name for info in pkgutil.walk_packages(korvelproto.__path__, "korvelproto.")
              if not info.name.endswith("__main__")]
    return sorted(names)


def examples() -> list[doctest.DocTest]:
    finder = doctest.DocTestFinder(exclude_empty=True)
    found = [test for name in package_modules() for test in finder.find(importlib.import_module(name))]
    return sorted((test for test in found if test.examples), key=lambda test: test.name)


EXAMPLES = examples()


def test_the_documented_entry_points_have_examples():
    names = {test.name for test in EXAMPLES}
    assert {"korvelproto", "korvelproto.demo", "korvelproto.testing.server.ReferenceServer"} <= names


@pytest.mark.parametrize("test", EXAMPLES, ids=[test.name for test in EXAMPLES])
def test_docstring_example_runs(test):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report: list[str] = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def tick_milliseconds() -> int:
    """The wait tick of the native client, from its one definition."""
    found = re.search(r"milliseconds tick\{(\d+)\}", WAIT_CONTROL.read_text(encoding="utf-8"))
    assert found, f"no tick in {WAIT_CONTROL}"
    return int(found.group(1))


# The phrases that state the tick or a latency it bounds.
_TICK_PHRASES = re.compile(r"(?:(?:in about|at least every|checked every|up to|within) |`WaitControl::tick` \()"
                           r"(\d+) ms")


def latency_figures(text: str) -> list[int]:
    """The figures of a text that follow from the tick ("in about N ms at most", ...)."""
    return [int(number) for number in _TICK_PHRASES.findall(" ".join(text.split()))]


@pytest.mark.parametrize("where, text", [
    ("README.md", (ROOT / "README.md").read_text(encoding="utf-8")),
    ("Client.cancel", Client.cancel.__doc__ or ""),
    ("ARCHITECTURE.md", (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")),
])
def test_latency_figures_are_the_wait_tick(where, text):
    if not WAIT_CONTROL.exists():
        pytest.skip("the native sources are not beside the tests")
    figures = latency_figures(text)
    assert figures, f"{where} names no latency"
    assert set(figures) == {tick_milliseconds()}, f"{where}: {figures}"

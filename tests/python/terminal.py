"""Programs run in a pseudo-terminal, as a user runs them: keys typed, Ctrl-C as the terminal sends it."""

import os
import sys
import time
from pathlib import Path

import pexpect


def spawn(*args: str, env: dict[str, str] | None = None, cwd: str | Path | None = None) -> pexpect.spawn:
    """``python ARGS`` in a new pseudo-terminal of 200 columns (its own session and process group)."""
    return pexpect.spawn(sys.executable, list(args), env=dict(os.environ, **(env or {})), cwd=cwd,
                         encoding="utf-8", timeout=60, dimensions=(50, 200))


def children(pid: int) -> list[int]:
    """The processes whose parent is ``pid``."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The command name, in parentheses, may hold blanks: the fields after it are split.
            fields = stat.read_text().rpartition(")")[2].split()
        except OSError:
            continue  # ended meanwhile
        if int(fields[1]) == pid:
            found.append(int(stat.parent.name))
    return found


def wait_for_child(pid: int, seconds: float = 60) -> int:
    """The first child process of ``pid``, as soon as it has been started."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if found := children(pid):
            return found[0]
        time.sleep(0.001)
    raise AssertionError(f"process {pid} started no child within {seconds} s")


def gone(pid: int) -> bool:
    """Whether the process has ended and been collected."""
    return not Path(f"/proc/{pid}").exists()


def rest(terminal: pexpect.spawn) -> str:
    """Everything the program writes until it ends, with the terminal's line ends made plain and
    its echo of Ctrl-C ("^C") left out."""
    terminal.expect(pexpect.EOF)
    terminal.close()
    return terminal.before.replace("\r\n", "\n").replace("^C", "")

"""Reads responses three ways in a child process, so that a crash or a hang of one reading is
reported with the call it happened in instead of ending the caller."""

import os
import signal
import socket
import subprocess
import sys
from dataclasses import dataclass
from multiprocessing.connection import Connection

from .three_reads import Outcome

_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_START_SECONDS = 60.0  # importing the module, numpy and pyarrow on a loaded machine


@dataclass(frozen=True)
class Reading:
    """The outcomes of the three calls, or ``failure``: how the reading process ended in which call
    ("crashed (SIGSEGV) in stream", "hung in query")."""

    outcomes: tuple[Outcome, ...] = ()
    failure: str | None = None


class IsolatedReader:
    """A child process with a ``Client`` of the server at ``host``, ``port`` that reads a query's
    response three ways (``three_reads``) on request.

    ``timeout`` is the client's own query time limit; a reading that gives no sign for
    ``hang_seconds`` is a hang: the process is killed. After a crash or a hang the next ``read``
    starts a new process.
    """

    def __init__(self, host: str, port: int, timeout: float = 20.0, hang_seconds: float = 60.0) -> None:
        self._address = (host, str(port))
        self._timeout = timeout
        self._hang_seconds = hang_seconds
        self._process: subprocess.Popen | None = None
        self._control: Connection | None = None

    @property
    def pid(self) -> int | None:
        """The reading process's id; None before the first reading and after a failure."""
        return self._process.pid if self._process else None

    def read(self, cypher: str) -> Reading:
        """The three outcomes of the server's response to ``cypher``."""
        if self._control is None:
            self._start()
        assert self._control is not None
        self._control.send(("read", cypher))
        call = "starting"
        while True:
            if not self._control.poll(self._hang_seconds):
                self._end(kill=True)
                return Reading(failure=f"hung in {call}")
            try:
                kind, value = self._control.recv()
            except (EOFError, OSError):
                return Reading(failure=f"{self._end(kill=False)} in {call}")
            if kind == "outcomes":
                return Reading(tuple(value))
            call = value

    def close(self) -> None:
        """Ends the reading process."""
        if self._control is not None:
            try:
                self._control.send(("stop", None))
            except OSError:
                pass  # already gone; waiting below collects it
            self._end(kill=False)

    def __enter__(self) -> "IsolatedReader":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _start(self) -> None:
        ours, theirs = socket.socketpair()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [_PACKAGE_ROOT, env.get("PYTHONPATH")]))
        with theirs:
            self._process = subprocess.Popen(
                [sys.executable, "-m", "korvelproto.testing.reader_process", str(theirs.fileno()),
                 *self._address, repr(self._timeout)],
                pass_fds=(theirs.fileno(),), env=env, stdin=subprocess.DEVNULL)
        self._control = Connection(ours.detach())
        if not self._control.poll(_START_SECONDS) or self._control.recv()[0] != "ready":
            raise RuntimeError(f"the reading process did not start ({self._end(kill=True)})")

    def _end(self, kill: bool) -> str:
        """Ends and collects the process; how it ended ("crashed (SIGSEGV)", "exited with 1")."""
        assert self._process is not None and self._control is not None
        if kill:
            self._process.kill()
        try:
            code = self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            code = self._process.wait()
        self._control.close()
        self._process = self._control = None
        if code < 0:
            return f"crashed ({signal.Signals(-code).name})"
        return f"exited with {code}"

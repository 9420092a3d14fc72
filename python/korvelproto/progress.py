"""What a call that reads a result tells while it reads: ``korvelproto.Progress`` after each batch.

Every call that reads a result (``Client.query``, ``stream``, ``query_arrow``, ``query_df``,
``query_polars``) takes ``progress=``: a callable, called with a ``Progress`` after each batch the
server sends and once more with ``done=True`` when the result has ended (the server tells no total
before: that last call is the one that knows it), or ``True`` for a tqdm bar (``ProgressBar``).
"""

import time
from collections.abc import Callable
from typing import NamedTuple, TypeAlias

__all__ = ["Progress", "ProgressCallback", "ProgressOption"]


class Progress(NamedTuple):
    """How far a result has been read (a named tuple: made for every batch, it is cheap to make).

    ``rows`` and ``batches`` are those read so far; ``bytes`` the bytes of the server's response
    received so far (its HTTP head, chunk framing and packets, after TLS's decryption; what was
    received ahead of the batch counts too, so at the end it is the whole response); ``seconds``
    the time since the call began. ``done`` is True in the one call after the result's end, whose
    counts are the result's totals; a call that fails makes no such call.
    """

    rows: int
    bytes: int
    batches: int
    seconds: float
    done: bool = False

    @property
    def bytes_per_second(self) -> float:
        """The response's bytes received per second so far (0.0 before any time has passed)."""
        return self.bytes / self.seconds if self.seconds > 0 else 0.0


ProgressCallback: TypeAlias = Callable[[Progress], object]
# What ``progress=`` takes: a callable, True for a tqdm bar, None or False for nothing.
ProgressOption: TypeAlias = "ProgressCallback | bool | None"


class ProgressReport:
    """The ``Progress`` records of one call, handed to its callable. An exception the callable
    raises passes on unchanged; the caller ends the query for it."""

    def __init__(self, callback: ProgressCallback, started: float) -> None:
        self._callback = callback
        self._started = started

    def batch(self, rows: int, batches: int, wire_bytes: int) -> None:
        """A batch has been read; the counts are those so far."""
        self._callback(Progress(rows, wire_bytes, batches, time.perf_counter() - self._started))

    def done(self, rows: int, batches: int, wire_bytes: int) -> None:
        """The result has ended with these counts."""
        self._callback(Progress(rows, wire_bytes, batches, time.perf_counter() - self._started, done=True))

    def abort(self) -> None:
        """The call failed: a bar that the report made or was given is closed as it stands."""
        from .progress_bar import ProgressBar  # a bar exists only where tqdm was imported

        if isinstance(self._callback, ProgressBar):
            self._callback.close()


def progress_report(progress: "ProgressOption", started: float) -> ProgressReport | None:
    """The report of a call's ``progress=`` argument; None when it asks for none."""
    if progress is None or progress is False:
        return None
    if progress is True:
        from .progress_bar import ProgressBar

        return ProgressReport(ProgressBar(), started)
    if not callable(progress):
        raise TypeError(f"progress must be a callable, True, False or None, not {type(progress).__name__}")
    return ProgressReport(progress, started)

"""The command line's progress line: rows, megabytes, MB/s and seconds of the result being read,
rewritten in place on standard error, for results that take long enough to wait for."""

import time
from typing import IO

from .progress import Progress

# A result read faster than this shows no line: most results end before anyone would wait.
SHOW_AFTER_SECONDS = 2.0
# At most this often is the line rewritten, so a fast stream of small batches costs nothing.
_REWRITE_SECONDS = 0.1


class ProgressLine:
    """A ``progress=`` callable that writes the line to ``out`` once ``show_after`` seconds have
    passed (0: from the first batch), and a last one, ended, at the result's end. On a terminal
    the line is rewritten in place; elsewhere each is a line of its own. ``close()`` ends a line
    left open by a failed read, so the error's line starts on a line of its own."""

    def __init__(self, out: IO[str], show_after: float = SHOW_AFTER_SECONDS) -> None:
        self._out = out
        self._show_after = show_after
        self._terminal = out.isatty()
        self._written_at: float | None = None
        self._open = False

    def __call__(self, progress: Progress) -> None:
        if progress.seconds < self._show_after and self._written_at is None:
            return
        now = time.monotonic()
        if not progress.done and self._written_at is not None and now - self._written_at < _REWRITE_SECONDS:
            return
        self._written_at = now
        if self._terminal:  # back to the line's start, the text, and the rest of the old line erased
            self._out.write(f"\r{line_text(progress)}\033[K")
            self._open = not progress.done
            if progress.done:
                self._out.write("\n")
        else:
            self._out.write(f"{line_text(progress)}\n")
        self._out.flush()

    def close(self) -> None:
        if self._open:
            self._out.write("\n")
            self._out.flush()
            self._open = False


def line_text(progress: Progress) -> str:
    """"1,234,567 rows, 45.6 MB, 12.3 MB/s, 3.7 s" (ending ": read" once it is done)."""
    text = (f"{progress.rows:,} rows, {amount(progress.bytes)}, {amount(progress.bytes_per_second)}/s, "
            f"{progress.seconds:.1f} s")
    return f"{text}: read" if progress.done else text


def amount(byte_count: float) -> str:
    """A byte count in the largest decimal unit it reaches: "812 B", "24.1 kB", "45.6 MB", "1.2 GB"."""
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if byte_count >= size:
            return f"{byte_count / size:.1f} {unit}"
    return f"{byte_count:.0f} B"

"""``korvelproto.ProgressBar``: a tqdm bar of a result's rows and MB/s, what ``progress=True`` shows.

tqdm comes from ``tqdm.auto``, so in Jupyter the bar is a notebook widget (where ipywidgets is
installed) and elsewhere text on standard error.
"""

from typing import Any

from .progress import Progress
from .result_columns import require

__all__ = ["ProgressBar"]


class ProgressBar:
    """A tqdm bar that a ``progress=`` argument can be: rows read (with their rate) and the
    response's MB/s. The total is unknown until the result's end, where the bar shows it and
    closes; a call that fails closes it as it stands. Keywords go to tqdm (``file=``, ``desc=``,
    ``leave=``, ...). Without tqdm, ImportError says how to install it (the extra "progress")."""

    def __init__(self, **options: Any) -> None:
        tqdm = require("tqdm.auto", "progress")
        settings: dict[str, Any] = {"unit": " rows", "unit_scale": True, "desc": "korvelproto"}
        settings.update(options)
        self._bar = tqdm.auto.tqdm(total=None, **settings)

    def __call__(self, progress: Progress) -> None:
        self._bar.set_postfix_str(f"{progress.bytes_per_second / 1e6:.1f} MB/s", refresh=False)
        if progress.done:
            self._bar.total = progress.rows
        self._bar.update(progress.rows - self._bar.n)
        if progress.done:
            self._bar.close()

    def close(self) -> None:
        """Ends the bar where it stands."""
        self._bar.close()

"""Query hooks: callables that every client calls at the start and at the end of each query.

``add_query_hook(hook)`` registers one for all clients of the process and returns a handle whose
``remove()`` (or ``remove_query_hook(hook)``) takes it away. A hook is called with a ``QueryEvent``:
once with ``stage`` "start" before anything is sent, and once with ``stage`` "end" when the query
is over (its result read to its end, failed, or a stream closed before its end); both carry the
same ``query_id``. An event holds the client's settings without a credential or header, the
query's text as written (``$name`` tokens, never a parameter value) and, at the end, its counts,
time and the exception if any. An exception a hook raises passes on to the caller unchanged (at the
start, before the query is sent).
"""

import itertools
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal, TypeAlias

__all__ = ["QueryEvent", "QueryHook", "QueryHookHandle", "add_query_hook", "remove_query_hook"]


@dataclass(frozen=True, slots=True)
class QueryEvent:
    """The start or the end of one query, as a query hook is given it.

    ``call`` names the method ("query", "stream", "query_arrow", "query_df", "query_polars", or
    "partition" for one partition of a read on Ray or Dask);
    ``host``, ``port``, ``graph``, ``commit``, ``change`` and ``tls`` are the client's settings then.
    ``rows`` (those handed to the caller: a ``query`` that fails hands none), ``batches`` (read
    from the response) and ``bytes`` (the response's, as ``Progress`` counts them) are 0 at the
    start; ``seconds`` is the time since the start. At the end, ``complete`` tells whether the
    result was read to its end, and ``exception`` is what the query raised (None if nothing).
    """

    stage: Literal["start", "end"]
    query_id: int
    call: str
    host: str
    port: str
    graph: str
    commit: str | None
    change: int | None
    tls: bool
    text: str
    rows: int = 0
    batches: int = 0
    bytes: int = 0
    seconds: float = 0.0
    complete: bool = False
    exception: BaseException | None = None

    @property
    def text_length(self) -> int:
        """The length of the query's text as written, in characters."""
        return len(self.text)


QueryHook: TypeAlias = Callable[[QueryEvent], object]

_hooks: tuple[QueryHook, ...] = ()
_hooks_lock = threading.Lock()
_query_ids = itertools.count(1)


class QueryHookHandle:
    """What ``add_query_hook`` returns: ``remove()`` takes the hook away again."""

    def __init__(self, hook: QueryHook) -> None:
        self.hook = hook

    def remove(self) -> None:
        """Takes the hook away; nothing happens when it was taken away already."""
        remove_query_hook(self.hook)


def add_query_hook(hook: QueryHook) -> QueryHookHandle:
    """Calls ``hook`` at the start and end of every query of every client from now on."""
    global _hooks
    if not callable(hook):
        raise TypeError(f"a query hook must be callable, not {type(hook).__name__}")
    with _hooks_lock:
        _hooks = (*_hooks, hook)
    return QueryHookHandle(hook)


def remove_query_hook(hook: QueryHook) -> None:
    """Takes ``hook`` away (once, for each time it was added); nothing happens when it is not there."""
    global _hooks
    with _hooks_lock:
        if hook in _hooks:
            position = _hooks.index(hook)
            _hooks = _hooks[:position] + _hooks[position + 1:]


def registered_hooks() -> tuple[QueryHook, ...]:
    """The hooks now registered, in the order they were added (a tuple: a query keeps those it began with)."""
    return _hooks


def next_query_id() -> int:
    """A number no other query of this process has."""
    return next(_query_ids)

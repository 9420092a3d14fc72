"""The life of one call that reads a result, as the package tells it: its progress report, the
query hooks' start and end events and the logger's records.

A call makes its ``QueryRun`` before anything else (so a refused parameter is the query's outcome
too), reports each batch to it, and ends it once: ``finish`` when the result has ended, ``fail``
with the exception that ended it, ``close_early`` for a stream closed before its end. Without a
``progress=``, a hook or DEBUG logging, a run costs a few attribute reads.
"""

import time
from typing import TYPE_CHECKING, Any, Literal

from .progress import ProgressOption, progress_report
from .query_hooks import QueryEvent, next_query_id, registered_hooks
from .query_log import log_query_end, log_reconnect

if TYPE_CHECKING:
    from .client import Client


class QueryRun:
    """One call (``call``: the method's name) of ``client``, whose native client is ``native``,
    with the query text as written."""

    def __init__(self, client: "Client", native: Any, call: str, cypher: str, progress: ProgressOption) -> None:
        self._client = client
        self._native = native
        self._call = call
        self._text = cypher
        self._started = time.perf_counter()
        self._report = progress_report(progress, self._started)
        self._reconnects: int = self._native.reconnects()[0]
        self._hooks = registered_hooks()
        self._start: QueryEvent | None = None
        self.rows = 0
        self.batches = 0
        self.ended = False
        self._sent = False
        if self._hooks:
            self._query_id = next_query_id()
            self._start = self._event_of_start()
            self._emit(self._start)

    @property
    def native_progress(self) -> Any:
        """What the native ``query`` calls after each batch (rows, batches, bytes), or None: the
        report itself, since ``finish`` takes the counts at the end."""
        return self._report.batch if self._report is not None else None

    def batch(self, rows: int, batches: int, wire_bytes: int) -> None:
        """A batch has been read; the counts are those so far. The progress callable's exception
        passes on (the caller ends the query for it)."""
        self.rows, self.batches = rows, batches
        if self._report is not None:
            self._report.batch(rows, batches, wire_bytes)

    def sending(self) -> None:
        """The native client is about to start the query: from now on its counts are this query's."""
        self._sent = True

    def started(self) -> None:
        """A stream's start has returned: a reconnect it made is told now."""
        self._note_reconnect()

    def finish(self, rows: int) -> None:
        """The result has ended with ``rows``: the last progress call, then the end event."""
        self.rows = rows
        wire_bytes = self._take_counts()
        if self._report is not None:
            try:
                self._report.done(rows, self.batches, wire_bytes)
            except BaseException as error:  # the callable's: the query ends with it
                self.fail(error)
                raise
        self._end(complete=True, error=None, wire_bytes=wire_bytes)

    def fail(self, error: BaseException) -> None:
        """The call failed with ``error``, which the caller raises."""
        if self._report is not None:
            self._report.abort()
        self._end(complete=False, error=error, wire_bytes=self._take_counts())

    def close_early(self) -> None:
        """A stream was closed (or dropped) before its result's end."""
        if self._report is not None:
            self._report.abort()
        self._end(complete=False, error=None, wire_bytes=self._take_counts())

    def wire_bytes_so_far(self) -> int:
        """The bytes of the query's response received so far."""
        return int(self._native.response_counts()[1])

    def _take_counts(self) -> int:
        """The batches read from the response (into ``batches``) and its bytes; none before it was sent."""
        if not self._sent:
            return 0
        self.batches, wire_bytes = self._native.response_counts()
        return int(wire_bytes)

    def _end(self, complete: bool, error: BaseException | None, wire_bytes: int) -> None:
        if self.ended:
            return
        self.ended = True
        if self._sent:
            self._note_reconnect()
        seconds = time.perf_counter() - self._started
        log_query_end(self._call, len(self._text), self.rows, self.batches, wire_bytes, seconds, complete, error)
        if self._start is not None:
            self._emit(self._event_of_end(wire_bytes, seconds, complete, error))

    def _note_reconnect(self) -> None:
        count, reason, after_error = self._native.reconnects()
        if count != self._reconnects:
            self._reconnects = count
            log_reconnect(self._client.host, self._client.port, reason, after_error)

    def _event_of_start(self) -> QueryEvent:
        client = self._client
        return QueryEvent("start", self._query_id, self._call, client.host, client.port, client.graph, client.commit,
                          client.change, client.tls, self._text)

    def _event_of_end(self, wire_bytes: int, seconds: float, complete: bool,
                      error: BaseException | None) -> QueryEvent:
        start = self._start
        assert start is not None
        stage: Literal["end"] = "end"
        return QueryEvent(stage, start.query_id, start.call, start.host, start.port, start.graph, start.commit,
                          start.change, start.tls, start.text, self.rows, self.batches, wire_bytes, seconds, complete,
                          error)

    def _emit(self, event: QueryEvent) -> None:
        for hook in self._hooks:
            hook(event)

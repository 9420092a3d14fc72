"""A query's result read batch by batch as Arrow data: ``korvelproto.ResultStream``."""

import weakref
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from .result_columns import require

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pyarrow

    from .query_run import QueryRun


class ResultStream:
    """The result of ``Client.stream(cypher)``: one Arrow record batch per batch the server sends.

    Iterating gives ``pyarrow.RecordBatch`` objects as the batches arrive; ``read_all()`` gives
    the rest as a ``pyarrow.Table``. Any consumer of the Arrow PyCapsule interface reads the
    stream without pyarrow-specific code (``pyarrow.table(s)``,
    ``pyarrow.RecordBatchReader.from_stream(s)``, polars, duckdb), through ``__arrow_c_stream__``;
    the stream then belongs to that consumer, and iterating it or handing it over again raises
    ``KorvelError``, as does handing over a stream whose client was closed. A failure the consumer
    meets comes out as its own error, whose text names the client's error class, message, status
    and code; Ctrl-C while it waits on the main thread raises ``KeyboardInterrupt`` once it returns. ``schema`` follows
    from the result's columns alone, so every batch, and a result without rows, has it. ``time`` is
    the server's execution time once the result has ended, whoever read it (else None).

    A batch carries its own constants. The arrays own their memory and outlive the stream and the
    client. While a stream is open, its client runs no other query. Closing it before its end (or
    leaving its ``with`` block) abandons the rest of the response: the connection is closed and
    the client's next query reconnects. A query the server rejects raises ``QueryError`` where its
    error arrives, as ``Client.query`` would.

    ``progress=`` (of ``Client.stream``) is called after each batch read by iterating or
    ``read_all()``; ``rows_read`` and ``batches_read`` count them, and ``repr`` shows both. A
    stream handed to a consumer of its Arrow C stream ends its query's run (progress and query
    hooks) at the hand-over: what the consumer reads is not reported.
    """

    def __init__(self, native: Any, run: "QueryRun") -> None:
        self._native = native
        self._run = run
        self._rows = 0
        self._batches = 0
        self._closed = False
        # A stream dropped before its end ends its run too, so a hook sees every query's end.
        self._finalizer = weakref.finalize(self, run.close_early)

    def __arrow_c_schema__(self) -> Any:
        return self._native.schema_capsule()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The batches not read yet as an "arrow_array_stream" PyCapsule (the requested schema is not
        applied: consumers cast). The query's run ends here: what the consumer reads is its own."""
        capsule = self._native.stream_capsule()
        self._finalizer()
        return capsule

    @property
    def schema(self) -> "pyarrow.Schema":
        """The ``pyarrow.Schema`` of the result: one field per column."""
        pa = require("pyarrow", "arrow")
        return pa.Schema._import_from_c_capsule(self._native.schema_capsule())

    @property
    def time(self) -> float | None:
        """The server's execution time once the result has ended, else None."""
        time: float | None = self._native.time
        return time

    @property
    def constant_columns(self) -> list[int]:
        """Positions of the columns that the server sends as constants (one value per batch)."""
        positions: list[int] = self._native.constant_columns
        return positions

    def __iter__(self) -> Iterator["pyarrow.RecordBatch"]:
        return self

    def __next__(self) -> "pyarrow.RecordBatch":
        pa = require("pyarrow", "arrow")
        try:
            array = self._native.next_array_capsule()  # a failed read has closed the query itself
        except BaseException as error:
            self._fail(error)
            raise
        if array is None:
            self._end()
            raise StopIteration
        batch = pa.RecordBatch._import_from_c_capsule(self._native.schema_capsule(), array)
        self._rows += batch.num_rows
        self._batches += 1
        try:
            self._run.batch(self._rows, self._batches, self._run.wire_bytes_so_far())
        except BaseException as error:
            # The progress callable's exception ends the query, as a failed read would.
            self._native.close()
            self._fail(error)
            raise
        return batch

    def _fail(self, error: BaseException) -> None:
        if self._finalizer.detach() is not None:
            self._run.fail(error)

    @property
    def rows_read(self) -> int:
        """The rows of the batches read so far (by iterating or ``read_all()``)."""
        return self._rows

    @property
    def batches_read(self) -> int:
        """The batches read so far (by iterating or ``read_all()``)."""
        return self._batches

    def _end(self) -> None:
        if self._finalizer.detach() is not None:
            self._run.finish(self._rows)

    def read_all(self) -> "pyarrow.Table":
        """The batches not read yet as one ``pyarrow.Table`` (no rows copied)."""
        pa = require("pyarrow", "arrow")
        return pa.Table.from_batches(list(self), schema=self.schema)

    def close(self) -> None:
        """Abandons the rest of the response unless it has ended (closing the connection)."""
        self._native.close()
        self._closed = True
        self._finalizer()

    def __enter__(self) -> "ResultStream":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __reduce__(self) -> Any:
        raise TypeError("a korvelproto.ResultStream cannot be pickled: it reads from its client's connection; "
                        "send the query and its client's settings instead")

    def __repr__(self) -> str:
        state = "ended" if self._native.ended else "closed" if self._closed else "open"
        return (f"<korvelproto.ResultStream {state}, {_count(self._batches, 'batch', 'batches')} and "
                f"{_count(self._rows, 'row', 'rows')} read>")


def _count(number: int, one: str, many: str) -> str:
    return f"{number:,} {one if number == 1 else many}"

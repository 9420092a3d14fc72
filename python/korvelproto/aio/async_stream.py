"""A query's result read batch by batch from an event loop: ``korvelproto.aio.AsyncResultStream``."""

import asyncio
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from ..errors import KorvelError
from ..result_stream import ResultStream
from .worker import CallWorker

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pyarrow


class AsyncResultStream:
    """The result of ``AsyncClient.stream(cypher)``: ``async with`` it, then ``async for`` its batches.

    The query starts at ``async with`` (or the first ``async for``); each batch is a
    ``pyarrow.RecordBatch`` read on the client's thread, and ``await read_all()`` gives the rest
    as a ``pyarrow.Table``. ``schema`` and ``time`` are the blocking ``ResultStream``'s, once the
    query has started. Leaving the block, ``await close()`` or cancelling a task that reads the
    stream closes it before its end: the rest of the response is abandoned, the connection closed
    and the client's next query reconnects (a batch read when the cancel came is dropped, never
    handed to a later caller). While it is open its client runs no other query, so a stream left
    by ``break`` outside ``async with`` stays open until ``close()``.
    """

    def __init__(self, worker: CallWorker, start: Callable[[], ResultStream]) -> None:
        self._worker = worker
        self._start = start
        self._stream: ResultStream | None = None
        self._closed = False

    @property
    def schema(self) -> "pyarrow.Schema":
        """The ``pyarrow.Schema`` of the result: one field per column."""
        return self._started().schema

    @property
    def time(self) -> float | None:
        """The server's execution time once the result has ended, else None."""
        return None if self._stream is None else self._stream.time

    async def _opened(self) -> ResultStream:
        if self._stream is None:
            if self._closed:
                raise KorvelError("The stream was closed before its query started")
            try:
                self._stream = await self._worker.run(self._start, dropped=ResultStream.close)
            except asyncio.CancelledError:
                self._closed = True
                raise
        return self._stream

    def _started(self) -> ResultStream:
        if self._stream is None:
            raise KorvelError("The stream's query has not started: use it in async with or async for first")
        return self._stream

    async def _read(self, read: Callable[[ResultStream], Any]) -> Any:
        stream = await self._opened()
        try:
            return await self._worker.run(lambda: read(stream))
        except asyncio.CancelledError:
            await self._worker.finish(stream.close)  # what the cancelled read took would be missing from the rest
            raise

    def __aiter__(self) -> "AsyncResultStream":
        return self

    async def __anext__(self) -> "pyarrow.RecordBatch":
        batch: "pyarrow.RecordBatch | None" = await self._read(lambda stream: next(stream, None))
        if batch is None:
            raise StopAsyncIteration
        return batch

    async def read_all(self) -> "pyarrow.Table":
        """The batches not read yet as one ``pyarrow.Table``."""
        table: "pyarrow.Table" = await self._read(ResultStream.read_all)
        return table

    async def close(self) -> None:
        """Abandons the rest of the response unless it has ended (closing the connection)."""
        self._closed = True
        if self._stream is not None:
            await self._worker.run(self._stream.close)

    async def __aenter__(self) -> "AsyncResultStream":
        await self._opened()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = "not started" if self._stream is None else f"of {self._stream!r}"
        return f"<korvelproto.aio.AsyncResultStream {state}>"

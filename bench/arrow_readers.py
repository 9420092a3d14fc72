"""The readers whose result is a ``pyarrow.Table`` or a data frame.

B-buffer  pyarrow at its best: the Arrow IPC stream's body received with ``recv_into`` into one
          buffer of pyarrow's memory pool, sized by the Content-Length, then read over that buffer
          into a Table without a copy.
B-arrow   pyarrow reading the Arrow IPC stream off a buffered file on the socket, message by
          message, into a Table (no Python object per value).
E         ``korvelproto.Client.query_arrow``.
E-stream  iterating ``korvelproto.Client.stream``: every RecordBatch is kept and the batches become
          one Table, except for the streamed shape, whose batches are checked as they arrive
          (outside the timing) and dropped, as a consumer that writes each batch elsewhere would.
E-pandas, E-polars  ``Client.query_df`` and ``Client.query_polars``.
B-pandas, B-polars  B-buffer's Table followed by the conversion ``query_df`` and ``query_polars``
          apply to ``query_arrow``'s table (``to_pandas`` with the same dtypes, ``polars.from_arrow``).
"""

import socket
import time
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.ipc

from checks import arrow_checksum, frame_checksum
from readers import HOST, ReaderUnavailable, content_length, read_content_length
from shapes import ShapeMeta, request_bytes


HEAD_BYTES = 4096
"""Room for the response head; the body bytes that arrive with it are moved into the body's buffer."""


class ArrowBufferReader:
    """B-buffer: the IPC body received into one buffer of pyarrow's memory pool, read without a copy."""

    def __init__(self, port: int) -> None:
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._head = bytearray(HEAD_BYTES)
        self._head_view = memoryview(self._head)

    def read(self, meta: ShapeMeta) -> pa.Table:
        self._sock.sendall(request_bytes(meta.arrow_query, self._port))
        return pa.ipc.open_stream(self._receive_body()).read_all()

    def check(self, result: pa.Table, meta: ShapeMeta) -> bool:
        return arrow_checksum(result) == meta.expected

    def _receive_body(self) -> pa.Buffer:
        received, head_end = self._receive_head()
        length = content_length(self._head[:head_end])
        if length is None:
            raise ConnectionError("the Arrow response has no Content-Length")
        body = pa.allocate_buffer(length)
        view = memoryview(body).cast("B")
        # The body bytes that came with the head.
        filled = received - head_end
        view[:filled] = self._head_view[head_end:received]
        while filled < length:
            count = self._sock.recv_into(view[filled:])
            if count == 0:
                raise ConnectionError("server closed the connection mid-response")
            filled += count
        return body

    def _receive_head(self) -> tuple[int, int]:
        """Receives until the head is complete; returns the bytes received and where the body starts."""
        received = 0
        while (blank := self._head.find(b"\r\n\r\n", 0, received)) < 0:
            if received == HEAD_BYTES:
                raise ConnectionError(f"response head longer than {HEAD_BYTES} bytes")
            count = self._sock.recv_into(self._head_view[received:])
            if count == 0:
                raise ConnectionError("server closed the connection in the response head")
            received += count
        return received, blank + 4


class ArrowStreamReader:
    """B-arrow: the IPC stream's messages read straight off a buffered file on the socket."""

    def __init__(self, port: int) -> None:
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._file = self._sock.makefile("rb", buffering=1 << 16)
        self._source = pa.PythonFile(self._file, mode="r")

    def read(self, meta: ShapeMeta) -> pa.Table:
        self._sock.sendall(request_bytes(meta.arrow_query, self._port))
        read_content_length(self._file)  # the stream's own end-of-stream marker ends the read
        return pa.ipc.open_stream(self._source).read_all()

    def check(self, result: pa.Table, meta: ShapeMeta) -> bool:
        return arrow_checksum(result) == meta.expected


class FrameFromArrowReader:
    """B-pandas and B-polars: B-buffer followed by the client's own conversion of the Table."""

    def __init__(self, port: int, library: str) -> None:
        from korvelproto.table_conversion import table_to_pandas, table_to_polars

        self._arrow = ArrowBufferReader(port)
        if library == "pandas":
            import pandas  # noqa: F401  (imported up front, not inside the timed reads)

            self._convert = table_to_pandas
        else:
            import polars  # noqa: F401

            self._convert = table_to_polars

    def read(self, meta: ShapeMeta):
        return self._convert(self._arrow.read(meta))

    def check(self, result, meta: ShapeMeta) -> bool:
        return frame_checksum(result, meta.arrow_schema) == meta.expected


class ClientReader:
    """E, E-pandas and E-polars: one ``korvelproto.Client`` method, one connection for every query."""

    def __init__(self, port: int, method: str) -> None:
        import korvelproto

        if method == "query_df":
            import pandas  # noqa: F401  (imported up front, not inside the timed reads)
        elif method == "query_polars":
            import polars  # noqa: F401
        self._client = korvelproto.Client(HOST, port).connect()
        self._query = getattr(self._client, method)
        self._check_frame = method != "query_arrow"

    def read(self, meta: ShapeMeta):
        return self._query(meta.query)

    def check(self, result, meta: ShapeMeta) -> bool:
        if self._check_frame:
            return frame_checksum(result, meta.arrow_schema) == meta.expected
        return arrow_checksum(result) == meta.expected


@dataclass
class StreamSummary:
    """What E-stream keeps of the streamed shape: counts and whether every batch was right."""

    rows: int = 0
    batches: int = 0
    largest_batch: int = 0
    ok: bool = True

    def add(self, batch: pa.RecordBatch, meta: ShapeMeta) -> None:
        expected = meta.batch_expected[self.batches] if self.batches < len(meta.batch_expected) else None
        self.ok = self.ok and arrow_checksum(batch) == expected
        self.rows += batch.num_rows
        self.batches += 1
        self.largest_batch = max(self.largest_batch, batch.nbytes)


class StreamReader:
    """E-stream: iterates ``Client.stream``; n/a while the client has no ``stream``.

    ``untimed`` is the wall and CPU time of the last read spent checking streamed batches, which
    the worker takes off the read's times.
    """

    def __init__(self, port: int) -> None:
        import korvelproto

        if not hasattr(korvelproto.Client, "stream"):
            raise ReaderUnavailable("korvelproto.Client has no stream method yet")
        self._client = korvelproto.Client(HOST, port).connect()
        self.untimed = (0.0, 0.0)

    def read(self, meta: ShapeMeta):
        self.untimed = (0.0, 0.0)
        if meta.streamed:
            return self._read_checked(meta)
        with self._client.stream(meta.query) as stream:
            batches = list(stream)
        return pa.Table.from_batches(batches)

    def check(self, result, meta: ShapeMeta) -> bool:
        if meta.streamed:
            return result.ok and result.rows == meta.rows and result.batches == meta.batches
        return arrow_checksum(result) == meta.expected

    def _read_checked(self, meta: ShapeMeta) -> StreamSummary:
        summary = StreamSummary()
        wall = cpu = 0.0
        with self._client.stream(meta.query) as stream:
            for batch in stream:
                wall_start, cpu_start = time.perf_counter(), time.process_time()
                summary.add(batch, meta)
                # Let the batch go before the stream makes the next one, so that only one is held.
                del batch
                wall += time.perf_counter() - wall_start
                cpu += time.process_time() - cpu_start
        self.untimed = (wall, cpu)
        return summary

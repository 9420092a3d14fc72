"""The client object users hold: one server connection, its query settings, typed errors, dataframes."""

import operator
from contextlib import contextmanager
from typing import Any, Iterator

from _korvelproto import KorvelProtoClient

from .errors import KorvelConnectionError, KorvelError, QueryError, translated_errors
from .result_stream import ResultStream
from .table_conversion import table_to_pandas, table_to_polars

_HEAD = "head"
_NONE = 2**64 - 1  # the commit hash and change id that mean "none": read the newest state


class Client:
    """A connection to a KorvelDB server that runs Cypher queries on one graph.

    ``graph``, ``commit`` and ``change`` can be changed at any time and apply from the next query.
    ``commit`` is a commit hash as hexadecimal text or int, ``change`` a change id; ``None``
    (and, for ``commit``, the text "head") reads the newest state. Used as a context manager, leaving the block
    disconnects. Failures raise ``KorvelError`` subclasses (see ``korvelproto.errors``).

    After a failed query other than one the server rejected (``QueryError``), the connection may
    still hold the rest of the response, so the client closes it and reconnects at the next query;
    so it does after a stream closed before its end.
    """

    def __init__(self, host: str, port: int | str, graph: str | None = None,
                 commit: str | int | None = None, change: int | None = None) -> None:
        self._host = host
        self._port = str(port)
        with translated_errors():
            self._native = KorvelProtoClient(self._host, self._port)
        self._graph = "default"
        self._commit: str | None = None
        self._change: int | None = None
        self._stream_lost = False
        # A stream was opened on this connection: if it is found closed, the stream abandoned it.
        self._streamed = False
        if graph is not None:
            self.graph = graph
        self.commit = commit
        self.change = change

    @property
    def host(self) -> str:
        return self._host

    @property
    def port(self) -> str:
        return self._port

    @property
    def graph(self) -> str:
        """The graph that queries run on ("default" unless set)."""
        return self._graph

    @graph.setter
    def graph(self, name: str) -> None:
        with translated_errors():
            self._native.set_graph_name(name)
        self._graph = name

    @property
    def commit(self) -> str | None:
        """The commit hash queries read from, as lower-case hexadecimal text; None for the newest."""
        return self._commit

    @commit.setter
    def commit(self, commit: str | int | None) -> None:
        if commit is None or commit == _HEAD:
            self._native.clear_commit_hash()
            self._commit = None
            return
        text = _commit_text(commit)
        with translated_errors():
            self._native.set_commit_hash(text)
        value = int(text, 16)
        self._commit = None if value == _NONE else format(value, "x")

    @property
    def change(self) -> int | None:
        """The change id queries read from; None for the newest."""
        return self._change

    @change.setter
    def change(self, change: int | None) -> None:
        if change is None:
            self._native.clear_change_id()
            self._change = None
            return
        change = operator.index(change)
        if not 0 <= change <= _NONE:
            raise ValueError(f"change must be between 0 and 2**64 - 1, not {change}")
        self._native.set_change_id(change)
        self._change = None if change == _NONE else change

    def connect(self) -> "Client":
        """Opens the connection, closing an open one first; returns the client."""
        with translated_errors():
            self._native.connect()
        self._stream_lost = False
        self._streamed = False
        return self

    def close(self) -> None:
        """Closes the connection; ``connect()`` opens a new one."""
        self._native.disconnect()
        self._stream_lost = False
        self._streamed = False

    @property
    def connected(self) -> bool:
        return self._native.is_connected()

    def query(self, cypher: str) -> dict:
        """Runs one query; returns {"data": {name: values}, "dtypes": {name: type name}, "time": float}."""
        self._ensure_connection()
        with self._losing_stream_on_failure(), translated_errors():
            return self._native.query(cypher)

    def stream(self, cypher: str) -> ResultStream:
        """Runs one query whose result is read batch by batch as Arrow data (see ``ResultStream``)."""
        self._ensure_connection()
        with self._losing_stream_on_failure(), translated_errors():
            native = self._native.arrow_stream(cypher)
        self._streamed = True
        return ResultStream(self, native)

    def query_arrow(self, cypher: str) -> Any:
        """Runs one query; returns a ``pyarrow.Table`` of all its batches, read through ``stream``.

        The schema metadata holds the server's time as b"time". A constant column holds, in every
        row, the first value the server sent for it (the first batch that holds one decides).
        """
        with self.stream(cypher) as result:
            table = _with_first_constants(result.read_all(), result.constant_columns)
        return table.replace_schema_metadata({"time": repr(result.time)})

    def query_df(self, cypher: str) -> Any:
        """Runs one query; returns a ``pandas.DataFrame`` of ``query_arrow``'s table.

        Nullable numbers and bools become pandas' nullable dtypes; ``attrs`` holds "dtypes" and "time".
        """
        return table_to_pandas(self.query_arrow(cypher))

    def query_polars(self, cypher: str) -> Any:
        """Runs one query; returns a ``polars.DataFrame`` of ``query_arrow``'s table."""
        return table_to_polars(self.query_arrow(cypher))

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        parts = [f"{self._host}:{self._port}", f"graph={self._graph!r}"]
        if self._commit is not None:
            parts.append(f"commit={self._commit!r}")
        if self._change is not None:
            parts.append(f"change={self._change}")
        parts.append("connected" if self.connected else "not connected")
        return f"<korvelproto.Client {' '.join(parts)}>"

    def _ensure_connection(self) -> None:
        if self._native.stream_open():
            raise KorvelError("A stream of this client is still open: read it to its end or close it first")
        if self._stream_lost or (self._streamed and not self.connected):
            self.connect()
        elif not self.connected:
            raise KorvelConnectionError(f"Not connected to {self._host}:{self._port}: call connect() first")

    @contextmanager
    def _losing_stream_on_failure(self) -> Iterator[None]:
        # Only a server-side query failure is certain to have been read to the end of its
        # response; after anything else (a network or decoding failure, an interrupt) the next
        # bytes on the connection may be the rest of this response.
        try:
            yield
        except QueryError:
            raise
        except BaseException:
            self._native.disconnect()
            self._stream_lost = True
            raise


def connect(host: str, port: int | str, graph: str | None = None, commit: str | int | None = None,
            change: int | None = None) -> Client:
    """Opens a connection to the server at ``host`` and ``port`` (int or text); see ``Client``."""
    return Client(host, port, graph=graph, commit=commit, change=change).connect()


def _with_first_constants(table: Any, positions: list[int]) -> Any:
    """The table with each constant column holding, in every row, its value in the first batch with rows."""
    batches = [batch for batch in table.to_batches() if batch.num_rows]
    if len(batches) < 2:
        return table
    pa = __import__("pyarrow")
    for position in positions:
        first = batches[0].column(position)[0]
        table = table.set_column(position, table.field(position), pa.repeat(first, table.num_rows))
    return table


def _commit_text(commit: str | int) -> str:
    if isinstance(commit, bool) or not isinstance(commit, (str, int)):
        raise TypeError(f"commit must be hexadecimal text, an int or None, not {type(commit).__name__}")
    if isinstance(commit, int):
        if not 0 <= commit <= _NONE:
            raise ValueError(f"commit must be between 0 and 2**64 - 1, not {commit}")
        return format(commit, "x")
    return commit

"""A result read in parts over several connections at once: ``korvelproto.read_arrow``,
``korvelproto.stream_partitions`` and the ``PartitionedRead`` behind them."""

import operator
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, cast

from _korvelproto import PartitionedRead as _NativeRead

from .client import Client
from .connection_settings import ConnectionSettings
from .errors import InvalidSettingError, ProtocolError
from .parameters import bind_parameters
from .partition_schema import in_schema, joined_schema
from .partitions import Partition, Partitions, one_state, partition_error
from .result_columns import require

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pyarrow


class PartitionBatch(NamedTuple):
    """One record batch of a partitioned read and the part it came from."""

    partition: Partition
    batch: "pyarrow.RecordBatch"


class PartitionedRead:
    """The parts of one result, read over up to ``connections`` connections at once.

    Each connection is a client made from ``settings`` and read by a native thread of its own,
    without the interpreter lock; each thread takes the next part no other has taken and reads it as
    ``query_arrow`` reads one query (one whole result: a constant column holds its first value, and
    ``max_result_bytes`` bounds each part). ``connections`` defaults to the number of partitions, at
    most the cores this process may use. With ``consistent`` (the default) the settings must name a
    commit or change, so that every part reads the same state of the graph (``one_state``).

    The read starts when the object is made. Iterating gives ``PartitionBatch`` values as the batches
    arrive, the parts' batches interleaved (each part's in its order); ``read_all()`` gives the rest as
    one ``pyarrow.Table`` in partition order. A batch comes in its own part's schema; the table's
    schema joins the parts' (``partition_schema``: a column all null in one part, or without nulls
    in one and with them in another, still joins; a part without rows may have no columns), and a
    part whose columns differ otherwise raises ``ProtocolError`` naming it when it starts.

    Memory: at most ``connections`` batches wait for the consumer, and each connection decodes at
    most one more, so a slow consumer holds the read at about 2 x ``connections`` batches besides
    the ones it keeps.

    The first failure of a part (its connect, query or batches) stops the others (their connections
    are closed) and is raised as its own class with its text prefixed "Partition i of n: " and the
    part's index as ``partition`` (``partition_error``). ``timeout`` bounds each part's query.
    ``cancel()``, from any thread, makes the read raise ``QueryCancelledError``; Ctrl-C while it waits
    raises ``KeyboardInterrupt``. ``close()`` (and leaving a ``with`` block, and the end of the
    read) stops the threads, waits for them and closes every connection. A ``token_provider`` is
    asked once per connection, when the read starts.
    """

    def __init__(self, settings: ConnectionSettings, partitions: Partitions, *, connections: int | None = None,
                 consistent: bool = True) -> None:
        # For callers without a type checker.
        if not isinstance(settings, ConnectionSettings):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise TypeError(f"settings must be a ConnectionSettings, not {type(settings).__name__}")
        if not isinstance(partitions, Partitions):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise TypeError(f"partitions must be a Partitions, not {type(partitions).__name__}")
        settings = one_state(settings, consistent)
        count = _connection_count(connections, len(partitions))
        queries = [bind_parameters(part.cypher, part.params) for part in partitions]
        self._partitions = partitions
        self._connections = count
        self._schema: "pyarrow.Schema | None" = None
        self._first: Partition | None = None
        self._part_schemas: dict[int, pyarrow.Schema] = {}
        self._times: dict[int, float] = {}
        self._native = _NativeRead(queries, count, count)
        self._clients: list[Client] = []
        try:
            # Each client starts reading as soon as it is made, while the next ones are made.
            for _ in range(count):
                self._clients.append(_ready_client(settings))
                native = self._clients[-1]._native  # pyright: ignore[reportPrivateUsage]  (the package's own client)
                self._native.add_client(native)
        except BaseException:
            self.close()
            raise

    @property
    def partitions(self) -> Partitions:
        """The parts being read."""
        return self._partitions

    @property
    def time(self) -> float | None:
        """The servers' execution times of the parts, summed, once every part has ended; else None."""
        if len(self._times) < len(self._partitions):
            return None
        return sum(self._times.values())

    def __iter__(self) -> Iterator[PartitionBatch]:
        return self

    def __next__(self) -> PartitionBatch:
        pa = require("pyarrow", "arrow")
        while (event := self._next_event()) is not None:
            kind, index, value = event
            if kind == "batch":
                schema = self._part_schemas[index]
                batch = pa.RecordBatch._import_from_c_capsule(schema.__arrow_c_schema__(), value)
                return PartitionBatch(self._partitions[index], batch)
            if kind == "started":
                self._check_schema(self._partitions[index], pa.Schema._import_from_c_capsule(value))
            else:
                self._times[index] = value
        self.close()
        raise StopIteration

    def read_all(self) -> "pyarrow.Table":
        """The batches not read yet as one ``pyarrow.Table``, partition 0's first, then 1's, and so
        on (no rows copied). Its schema metadata holds the summed server times as b"time"."""
        pa = require("pyarrow", "arrow")
        by_part: list[list[pyarrow.RecordBatch]] = [[] for _ in self._partitions]
        for part, batch in self:
            by_part[part.index].append(batch)
        schema = self._schema
        assert schema is not None and self._first is not None  # every part starts before the read ends
        tables = [in_schema(pa.Table.from_batches(batches, schema=self._part_schemas[index]), schema, self._first.index)
                  for index, batches in enumerate(by_part) if batches]
        table = pa.concat_tables(tables) if tables else schema.empty_table()
        timed: pyarrow.Table = table.replace_schema_metadata({"time": repr(self.time)})
        return timed

    def cancel(self) -> None:
        """Stops the read: each part's query ends within about 20 ms, and the read raises
        ``QueryCancelledError``. Safe from any thread; does nothing once the read has ended."""
        self._native.cancel()

    def close(self) -> None:
        """Stops the read unless it has ended, waits for its threads and closes every connection."""
        self._native.close()
        for client in self._clients:
            client.close()
        # Storage its batches give back later is then freed, not kept for clients no one uses.
        self._clients = []

    def __enter__(self) -> "PartitionedRead":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<korvelproto.PartitionedRead of {len(self._partitions)} over {self._connections}>"

    def _next_event(self) -> tuple[str, int, Any] | None:
        try:
            event = cast("tuple[str, int, Any] | None", self._native.next_event())
        except BaseException as error:
            failed = self._native.failed_partition
            self.close()
            # A Ctrl-C while waiting is the caller's, whatever a part did meanwhile.
            if failed is None or isinstance(error, KeyboardInterrupt):
                raise
            raise partition_error(error, self._partitions[failed], len(self._partitions)) from None
        return event

    def _check_schema(self, part: Partition, schema: "pyarrow.Schema") -> None:
        self._part_schemas[part.index] = schema
        if self._schema is None or len(self._schema) == 0:  # the first part, or only parts without columns
            self._schema, self._first = schema, part
            return
        assert self._first is not None
        try:
            self._schema = joined_schema(self._schema, schema, self._first.index)
        except ProtocolError as error:
            self.close()
            raise partition_error(error, part, len(self._partitions)) from None


def read_arrow(settings: ConnectionSettings, partitions: Partitions, *, connections: int | None = None,
               consistent: bool = True) -> "pyarrow.Table":
    """The result of ``partitions`` as one ``pyarrow.Table`` in partition order, read over up to
    ``connections`` connections at once (see ``PartitionedRead``; to cancel it from another thread,
    make the ``PartitionedRead`` and call its ``read_all()``)."""
    with PartitionedRead(settings, partitions, connections=connections, consistent=consistent) as read:
        return read.read_all()


def stream_partitions(settings: ConnectionSettings, partitions: Partitions, *, connections: int | None = None,
                      consistent: bool = True) -> PartitionedRead:
    """The batches of ``partitions`` as they arrive, each a ``PartitionBatch`` that names its part,
    read over up to ``connections`` connections at once with bounded memory (see
    ``PartitionedRead``). Use it in a ``with`` block, or close it: leaving early stops the read."""
    return PartitionedRead(settings, partitions, connections=connections, consistent=consistent)


def available_cores() -> int:
    """The cores this process may run on (its affinity), or the machine's."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _connection_count(connections: int | None, partitions: int) -> int:
    if connections is None:
        return min(partitions, available_cores())
    if isinstance(connections, bool):
        raise TypeError("connections must be an int or None, not bool")
    connections = operator.index(connections)
    if connections < 1:
        raise InvalidSettingError(f"connections must be at least 1, not {connections}")
    return min(connections, partitions)


def _ready_client(settings: ConnectionSettings) -> Client:
    """A client of the settings, not connected (its thread connects), its credentials ready."""
    client = settings.client()
    credentials = client._credentials  # pyright: ignore[reportPrivateUsage]  (the package's own client)
    credentials.before_request(client.host, client.tls)
    return client

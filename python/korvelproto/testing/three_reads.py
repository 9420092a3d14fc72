"""One response read three ways through a ``Client``, each reading made comparable as an ``Outcome``.

The three calls: ``query`` and then ``to_arrow`` of its dictionary, ``query_arrow``, and ``stream``
read to a table batch by batch. A stream's batch carries its own constants, where the whole-result
calls give a constant column, in every row, the value the first batch with rows holds; the
stream's table is compared in that form. Each table is validated in full and reduced to plain Python values
(its fields with their types and nullability, the server's time as text, every column's values, with
floats as their ``repr`` so that a NaN equals itself) so that two readings compare with ``==``. A
call that raises gives the class of what it raised and where.
"""

from dataclasses import dataclass
from typing import Any, Callable, Sequence, cast

from ..arrow_conversion import to_arrow
from ..query_result import QueryResult
from ..result_columns import is_constant, wire_columns

CALLS = ("query", "query_arrow", "stream")

_NOT_CAUGHT = (KeyboardInterrupt, SystemExit)


@dataclass(frozen=True)
class Table:
    """A table as plain values: (name, Arrow type text, nullable) per field, the time text, the columns."""

    fields: tuple[tuple[str, str, bool], ...]
    time: str
    columns: tuple[tuple[Any, ...], ...]


@dataclass(frozen=True)
class Outcome:
    """What one call gave: a table, or the class of what it raised (``error``) and the step that
    raised it (``step``: the call itself, "to_arrow", "validate", "from_batches").

    ``ragged``: for ``query``, the dictionary's columns (name and values) when they hold different row
    counts, which no table can; ``before_error``: for ``stream``, the batches read before it raised
    (``batches_before_error`` of them).
    """

    call: str
    table: Table | None = None
    error: str | None = None
    step: str = ""
    message: str = ""
    ragged: tuple[tuple[str, tuple[Any, ...]], ...] | None = None
    before_error: Table | None = None
    batches_before_error: int = 0


def read_three_ways(client: Any, cypher: str, before_each: Callable[[str], None] = lambda call: None) -> list[Outcome]:
    """The outcomes of the three calls on ``cypher``; ``before_each(call)`` runs before each."""
    outcomes = []
    for call, read in zip(CALLS, (_read_by_query, _read_by_query_arrow, _read_by_stream)):
        before_each(call)
        outcomes.append(read(client, cypher))
    return outcomes


def error_name(error: BaseException) -> str:
    """The class of an exception as ``module.Class``."""
    return f"{type(error).__module__}.{type(error).__qualname__}"


def _failed(call: str, step: str, error: BaseException, **more: Any) -> Outcome:
    return Outcome(call, error=error_name(error), step=step, message=str(error)[:300], **more)


def _read_by_query(client: Any, cypher: str) -> Outcome:
    try:
        result = client.query(cypher)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed("query", "query", error)
    if _vector_lengths_differ(result):
        return Outcome("query", ragged=_ragged_columns(result))
    try:
        table = to_arrow(result)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed("query", "to_arrow", error)
    return _table_outcome("query", table, repr(result["time"]))


def _vector_lengths_differ(result: QueryResult) -> bool:
    """Whether the dictionary's columns other than constants hold different row counts: a table
    cannot hold them (a constant beside them is repeated to their row count, or cut to it)."""
    kinds = wire_columns(result)
    return len({len(values) for name, values in result["data"].items() if not is_constant(kinds[name])}) > 1


def _ragged_columns(result: QueryResult) -> tuple[tuple[str, tuple[Any, ...]], ...]:
    """Each column of a dictionary that no table can hold, converted on its own as ``to_arrow`` would."""
    columns = []
    for name, values in result["data"].items():
        alone = {"data": {name: values}, "dtypes": {name: result["dtypes"][name]}, "time": result["time"]}
        try:
            columns.append((name, _plain_values(to_arrow(cast(QueryResult, alone)).column(0).to_pylist())))
        except Exception as error:  # kept as the column's value: it then matches no batch read
            columns.append((name, ("to_arrow raised", error_name(error))))
    return tuple(columns)


def _read_by_query_arrow(client: Any, cypher: str) -> Outcome:
    try:
        table = client.query_arrow(cypher)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed("query_arrow", "query_arrow", error)
    time = (table.schema.metadata or {}).get(b"time", b"").decode(errors="replace")
    return _table_outcome("query_arrow", table, time)


def _read_by_stream(client: Any, cypher: str) -> Outcome:
    pa = __import__("pyarrow")
    batches: list = []
    schema, constants = None, []
    try:
        with client.stream(cypher) as stream:
            schema, constants = stream.schema, stream.constant_columns
            batches.extend(stream)
            time = repr(stream.time)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed("stream", "stream", error, before_error=_partial_table(batches, schema, constants),
                       batches_before_error=len(batches))
    try:
        table = pa.Table.from_batches(batches, schema=schema)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed("stream", "from_batches", error)
    return _table_outcome("stream", table, time, constants)


def _partial_table(batches: list, schema: Any, constants: Sequence[int]) -> Table | None:
    if not batches:
        return None
    try:
        table = __import__("pyarrow").Table.from_batches(batches, schema=schema)
        table.validate(full=True)
        return _plain_table(table, "", constants)
    except Exception:  # batches that do not fit the schema or fail validation: nothing to compare
        return None


def _table_outcome(call: str, table: Any, time: str, constants: Sequence[int] = ()) -> Outcome:
    try:
        table.validate(full=True)
    except _NOT_CAUGHT:
        raise
    except BaseException as error:
        return _failed(call, "validate", error)
    return Outcome(call, table=_plain_table(table, time, constants))


def _plain_table(table: Any, time: str, constants: Sequence[int] = ()) -> Table:
    """The plain form of a table; the columns at ``constants`` hold their first row in every row."""
    fields = tuple((field.name, str(field.type), field.nullable) for field in table.schema)
    columns = [_plain_values(column.to_pylist()) for column in table.columns]
    for position in constants:
        columns[position] = columns[position][:1] * len(columns[position])
    return Table(fields, time, tuple(columns))


def _plain_values(values: list) -> tuple[Any, ...]:
    return tuple(_plain(value) for value in values)


def _plain(value: Any) -> Any:
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, list):
        return tuple(_plain(item) for item in value)
    if isinstance(value, dict):
        return tuple((key, _plain(item)) for key, item in value.items())
    return value

"""Reading the columns of a query result dictionary, shared by the dataframe conversions and the CLI.

A result is ``{"data": {name: values}, "dtypes": {name: type name}, "time": float}``. Columns
that can never be null arrive as numpy arrays; nullable, text, embedding, entity-list and null
columns arrive as Python lists with ``None`` for a null row. ``Client.query`` also keeps, beside
the dictionary, each column's wire type and kind (``wire_columns``), from which the Arrow schema
follows; for any other dictionary they are inferred from the type names and the values.
"""

from typing import Any, Iterator

import numpy as np

from .errors import ProtocolError
from .install_hint import install_command
from .query_result import QueryResult, WireColumnOf
from .wire_columns import ROWS, Kind

DTYPES = {
    "Int64": np.int64,
    "UInt64": np.uint64,
    "Double": np.float64,
    "Bool": np.bool_,
    "String": None,
    "Embedding": None,
    "EntityList": None,
    "Null": None,
}
"""Every type name that "dtypes" reports, with the numpy element type of its values where they are
numbers (None where they are not). The native module's table (``wire_columns.ROWS``) names the same
ones; a test checks it."""

NULLABLE_DTYPES = {name: element for name, element in DTYPES.items() if element is not None}
"""numpy element type of the values of a nullable column (a list), by its type name."""


_CONSTANT_KINDS = (Kind.CONSTANT, Kind.OPTIONAL_CONST)

STREAM_ONLY_TYPE_NAMES = {"ID_LIST": "IdList"}
"""The type name of the wire types whose columns ``query`` refuses and the Arrow path reads, by
wire type name."""


def type_name_of(row: Any) -> str | None:
    """The type name of a row of the module's wire column table; None for a type without one."""
    name: str | None = row.dtype or STREAM_ONLY_TYPE_NAMES.get(row.type_name)
    return name


def wire_columns(result: QueryResult) -> dict[str, WireColumnOf]:
    """(wire type, kind) of every column, in result order: as the SCHEMA packet gave them for a
    result of ``Client.query``, else inferred (``inferred_wire_column``)."""
    known: dict[str, WireColumnOf] = getattr(result, "wire_columns", {})
    dtypes = result["dtypes"]
    found = {}
    for name, values in result["data"].items():
        wire = known.get(name) or inferred_wire_column(dtypes[name], values)
        if wire is None:
            raise ProtocolError(f"Column {name!r} has the type name {dtypes[name]!r}, which no result column has")
        found[name] = wire
    return found


def inferred_wire_column(dtype: str, values: Any) -> WireColumnOf | None:
    """The first wire column of the table with this type name whose kind the values' form shows:
    a nullable vector for a list of numbers or values holding None, else a vector (a constant for
    "Null", which comes in no other kind); None for a type name that no column has."""
    nullable = not isinstance(values, np.ndarray) and (dtype in NULLABLE_DTYPES or any(v is None for v in values))
    wanted = Kind.OPTIONAL_VECTOR if nullable else Kind.VECTOR
    of_dtype = [row for row in ROWS if type_name_of(row) == dtype]
    row = next((row for row in of_dtype if row.kind == wanted), of_dtype[0] if of_dtype else None)
    return None if row is None else (row.type, row.kind)


def is_constant(wire: WireColumnOf) -> bool:
    """Whether a column of this wire type and kind holds one value per batch."""
    return wire[1] in _CONSTANT_KINDS


def longest_column(result: QueryResult) -> int:
    """The length of the result's longest column (0 without columns): its rows, found without the
    checks of ``row_count`` (a dictionary may end with a ragged batch, a constant may be repeated once)."""
    return max(map(len, result["data"].values()), default=0)


def row_count(result: QueryResult) -> int:
    """The number of rows: that of the columns other than constants, which must all have it; for a
    result of constants alone their length (one row when one of them holds a value); 0 for a
    result without columns. The dictionary repeats a constant once even in a result of no rows."""
    kinds = wire_columns(result)
    data = result["data"]
    lengths = {name: len(values) for name, values in data.items() if not is_constant(kinds[name])}
    if not lengths:
        lengths = {name: len(values) for name, values in data.items()}
    counts = set(lengths.values())
    if len(counts) > 1:
        listed = ", ".join(f"{name!r} has {count}" for name, count in lengths.items())
        raise ProtocolError(f"Result columns have different row counts: {listed}")
    return counts.pop() if counts else 0


def columns(result: QueryResult) -> Iterator[tuple[str, str, Any]]:
    """(name, type name, values) of every column, in result order; a constant's values are cut to
    the row count."""
    rows = row_count(result)
    dtypes = result["dtypes"]
    for name, values in result["data"].items():
        yield name, dtypes[name], values[:rows] if len(values) > rows else values


def bool_values(values: np.ndarray) -> np.ndarray:
    """numpy bools from the stored bool bytes, where any nonzero byte means true."""
    return values != 0


def nullable_parts(values: list, dtype) -> tuple[np.ndarray, np.ndarray]:
    """(values with 0 in null rows, mask that is True in null rows) of a nullable column."""
    count = len(values)
    mask = np.fromiter((value is None for value in values), dtype=np.bool_, count=count)
    filled = np.fromiter((0 if value is None else value for value in values), dtype=dtype, count=count)
    return filled, mask


def object_array(values: list) -> np.ndarray:
    """A one-dimensional object array holding the list's items as they are (no copies).

    Filled item by item so that rows which are equally long arrays or lists stay one object each
    instead of being broadcast into a second dimension.
    """
    return np.fromiter(values, dtype=object, count=len(values))


def embedding_parts(rows: list) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(all floats one row after the other, row lengths, null mask) of an embedding column."""
    count = len(rows)
    mask = np.fromiter((row is None for row in rows), dtype=np.bool_, count=count)
    lengths = np.fromiter((0 if row is None else len(row) for row in rows), dtype=np.int64, count=count)
    present = [row for row in rows if row is not None and len(row)]
    flat = np.concatenate(present).astype(np.float32, copy=False) if present else np.empty(0, np.float32)
    return flat, lengths, mask


def entity_parts(rows: list) -> tuple[np.ndarray, list[str], np.ndarray]:
    """(row offsets into the entries, entry kinds "node"/"edge", entry ids) of an entity-list column."""
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum([len(row) for row in rows], out=offsets[1:])
    kinds = [entry["type"] for row in rows for entry in row]
    ids = np.fromiter((entry["id"] for row in rows for entry in row), dtype=np.uint64, count=int(offsets[-1]))
    return offsets, kinds, ids


def require(module: str, extra: str) -> Any:
    """Imports an optional library, or says which pip command brings it: the package's ``extra``,
    from where this installation of the package came from."""
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"this needs {module}, which is not installed: {install_command(extra)}") from error


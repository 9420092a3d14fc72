"""Reading the columns of a query result dictionary, shared by the dataframe conversions and the CLI.

A result is ``{"data": {name: values}, "dtypes": {name: type name}, "time": float}``. Columns
that can never be null arrive as numpy arrays; nullable, text, embedding, entity-list and null
columns arrive as Python lists with ``None`` for a null row.
"""

from typing import Any, Iterator

import numpy as np

from .errors import ProtocolError
from .install_hint import install_command
from .query_result import QueryResult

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


def row_count(result: QueryResult) -> int:
    """The number of rows, which every column must have; 0 for a result without columns."""
    lengths = {name: len(values) for name, values in result["data"].items()}
    counts = set(lengths.values())
    if len(counts) > 1:
        listed = ", ".join(f"{name!r} has {count}" for name, count in lengths.items())
        raise ProtocolError(f"Result columns have different row counts: {listed}")
    return counts.pop() if counts else 0


def columns(result: QueryResult) -> Iterator[tuple[str, str, Any]]:
    """(name, type name, values) of every column, in result order."""
    dtypes = result["dtypes"]
    for name, values in result["data"].items():
        yield name, dtypes[name], values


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


def shared_length(lengths: np.ndarray, mask: np.ndarray) -> int | None:
    """The length that every non-null row has, or None when they differ or no row has a value."""
    present = lengths[~mask]
    if len(present) == 0 or (present != present[0]).any():
        return None
    return int(present[0])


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


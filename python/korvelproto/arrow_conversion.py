"""Conversion of a query result dictionary into a pyarrow Table (pyarrow is imported on first use).

Arrays of columns that are never null are wrapped without a copy; nullable columns get Arrow null
bitmaps; embeddings become a fixed-size list of float32 when every row has the same length, else a
list of float32; entity lists become ``list<struct<type: string, id: uint64>>``.
"""

from typing import TYPE_CHECKING, Any

import numpy as np

from .query_result import QueryResult
from .result_columns import (NULLABLE_DTYPES, bool_values, columns, embedding_parts, entity_parts,
                             nullable_parts, require, row_count, shared_length)

if TYPE_CHECKING:  # for the annotation alone: nothing is imported at run time
    import pyarrow

_INT32_MAX = 2**31 - 1


def to_arrow(result: QueryResult) -> "pyarrow.Table":
    """A ``pyarrow.Table`` of the result; the schema metadata holds the server's time as b"time"."""
    pa = require("pyarrow", "arrow")
    row_count(result)
    names, arrays = [], []
    for name, dtype, values in columns(result):
        names.append(name)
        arrays.append(_column(pa, dtype, values))
    return pa.Table.from_arrays(arrays, names=names, metadata={"time": repr(result["time"])})


def _column(pa, dtype: str, values) -> Any:
    if isinstance(values, np.ndarray):
        return pa.array(bool_values(values) if dtype == "Bool" else values)
    if dtype in NULLABLE_DTYPES:
        filled, mask = nullable_parts(values, NULLABLE_DTYPES[dtype])
        return pa.array(filled, mask=mask)
    if dtype == "String":
        return pa.array(values, type=pa.string())
    if dtype == "Embedding":
        return _embeddings(pa, values)
    if dtype == "EntityList":
        return _entity_lists(pa, values)
    # "Null" columns (all None) become Arrow's null type.
    return pa.array(values)


def _embeddings(pa, rows: list) -> Any:
    flat, lengths, mask = embedding_parts(rows)
    width = shared_length(lengths, mask)
    null_mask = pa.array(mask) if mask.any() else None
    if width is None:
        return _list_array(pa, _offsets(lengths), pa.array(flat), null_mask)
    if mask.any():
        # A fixed-size list keeps `width` slots for a null row too; they are filled with zeros.
        slots = np.zeros((len(rows), width), dtype=np.float32)
        slots[~mask] = flat.reshape(-1, width)
        flat = slots.reshape(-1)
    return pa.FixedSizeListArray.from_arrays(pa.array(flat), width, mask=null_mask)


def _entity_lists(pa, rows: list) -> Any:
    offsets, kinds, ids = entity_parts(rows)
    entries = pa.StructArray.from_arrays([pa.array(kinds, type=pa.string()), pa.array(ids)],
                                         names=["type", "id"])
    return _list_array(pa, offsets, entries, None)


def _offsets(lengths: np.ndarray) -> np.ndarray:
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return offsets


def _list_array(pa, offsets: np.ndarray, values, mask) -> Any:
    """A list array, or a large-list array when the values outgrow 32-bit offsets."""
    if offsets[-1] > _INT32_MAX:
        return pa.LargeListArray.from_arrays(pa.array(offsets), values, mask=mask)
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values, mask=mask)

"""Conversion of a query result dictionary into a pyarrow Table (pyarrow is imported on first use).

The schema is the one ``Client.stream`` gives the same result, built by the native module from
each column's wire type and kind: one Arrow type per column type whatever the values (embeddings
are lists of float32, entity lists ``list<struct<type: string, id: uint64>>``), nullable fields
for nullable kinds. Arrays of columns that are never null are wrapped without a copy; nullable
columns get Arrow null bitmaps.
"""

from typing import TYPE_CHECKING, Any

import numpy as np
from _korvelproto import arrow_schema

from .query_result import QueryResult
from .result_columns import (NULLABLE_DTYPES, bool_values, columns, embedding_parts, entity_parts,
                             nullable_parts, require, wire_columns)

if TYPE_CHECKING:  # for the annotation alone: nothing is imported at run time
    import pyarrow

_INT32_MAX = 2**31 - 1


def to_arrow(result: QueryResult) -> "pyarrow.Table":
    """A ``pyarrow.Table`` of the result; the schema metadata holds the server's time as b"time"."""
    pa = require("pyarrow", "arrow")
    named = list(columns(result))
    wire = wire_columns(result)
    schema = pa.Schema._import_from_c_capsule(arrow_schema([(name, *wire[name]) for name, _, _ in named]))
    arrays = [_column(pa, field.type, dtype, values) for field, (_, dtype, values) in zip(schema, named)]
    # The same types but where values outgrow 32-bit offsets (_list_array).
    fields = [field.with_type(array.type) for field, array in zip(schema, arrays)]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata={"time": repr(result["time"])}))


def _column(pa, arrow_type, dtype: str, values) -> Any:
    if isinstance(values, np.ndarray):
        return pa.array(bool_values(values) if dtype == "Bool" else values, type=arrow_type)
    if dtype in NULLABLE_DTYPES:
        filled, mask = nullable_parts(values, NULLABLE_DTYPES[dtype])
        return pa.array(filled, mask=mask, type=arrow_type)
    if dtype == "Embedding":
        return _embeddings(pa, values)
    if dtype == "EntityList":
        return _entity_lists(pa, values)
    # Texts, and "Null" columns (all None) of Arrow's null type.
    return pa.array(values, type=arrow_type)


def _embeddings(pa, rows: list) -> Any:
    flat, lengths, mask = embedding_parts(rows)
    null_mask = pa.array(mask) if mask.any() else None
    return _list_array(pa, _offsets(lengths), pa.array(flat), null_mask)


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
    """A list array, or a large-list array when the values outgrow 32-bit offsets (which no
    stream's batch holds; its schema then differs from the stream's in this column alone)."""
    if offsets[-1] > _INT32_MAX:
        return pa.LargeListArray.from_arrays(pa.array(offsets), values, mask=mask)
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values, mask=mask)

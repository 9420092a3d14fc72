"""The rows of a ``Client.query_arrow`` table as Python values, in the form the command line writes.

The form is that of a result dictionary of ``Client.query`` (``{"data", "dtypes", "time"}``):
numbers, texts and bools as Python values with ``None`` for null, embeddings as numpy ``float32``
arrays, entity lists as lists of ``{"type", "id"}`` dicts, and identifier lists (which ``query``
refuses) as lists of ``int``; "dtypes" names each column's type as ``query_df``'s ``attrs`` do.
"""

from typing import Any

import numpy as np

from .query_result import ColumnValues, QueryResult
from .result_columns import require
from .table_conversion import entity_lists, type_name


def table_result(table: Any) -> QueryResult:
    """The table's rows as a result dictionary; "time" is the server's time of its metadata."""
    pa = require("pyarrow", "arrow")
    data: dict[str, ColumnValues] = {}
    for field, column in zip(table.schema, table.columns):
        data[field.name] = _values(pa, field.type, column)
    dtypes = {field.name: type_name(field.type) for field in table.schema}
    time = float((table.schema.metadata or {}).get(b"time", b"0"))
    return {"data": data, "dtypes": dtypes, "time": time}


def _values(pa: Any, arrow_type: Any, column: Any) -> list[Any]:
    if pa.types.is_list(arrow_type) and pa.types.is_float32(arrow_type.value_type):
        return _embeddings(column)
    if pa.types.is_list(arrow_type) and pa.types.is_struct(arrow_type.value_type):
        return entity_lists(column)
    values: list[Any] = column.to_pylist()
    return values


def _embeddings(column: Any) -> list[Any]:
    """One float32 array per row (None for a null row), views of each chunk's floats."""
    rows: list[Any] = []
    for chunk in column.chunks:
        floats = chunk.values.to_numpy(zero_copy_only=False).astype(np.float32, copy=False)
        offsets = chunk.offsets.to_numpy()
        valid = chunk.is_valid().to_numpy(zero_copy_only=False)
        rows.extend(floats[begin:end] if present else None
                    for begin, end, present in zip(offsets[:-1], offsets[1:], valid))
    return rows

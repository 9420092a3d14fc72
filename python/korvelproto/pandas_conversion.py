"""Conversion of a query result dictionary into a pandas DataFrame (pandas is imported on first use).

Arrays of columns that are never null become columns without a copy; nullable numbers and bools
become pandas' nullable dtypes (``Int64``, ``UInt64``, ``Float64``, ``boolean``) with ``<NA>``;
text becomes the ``string`` dtype; embeddings (one float32 array per row), entity lists and null
columns stay Python objects.
"""

from typing import TYPE_CHECKING, Any

import numpy as np

from .query_result import QueryResult
from .result_columns import (NULLABLE_DTYPES, bool_values, columns, nullable_parts, object_array,
                             require, row_count)

if TYPE_CHECKING:  # for the annotation alone: nothing is imported at run time
    import pandas


def to_pandas(result: QueryResult) -> "pandas.DataFrame":
    """A ``pandas.DataFrame`` of the result; ``attrs`` holds "dtypes" and "time" of the result."""
    pd = require("pandas", "pandas")
    row_count(result)
    arrays = {name: _column(pd, dtype, values) for name, dtype, values in columns(result)}
    frame = pd.DataFrame(arrays, copy=False)
    frame.attrs["dtypes"] = dict(result["dtypes"])
    frame.attrs["time"] = result["time"]
    return frame


def _column(pd, dtype: str, values) -> Any:
    if isinstance(values, np.ndarray):
        return bool_values(values) if dtype == "Bool" else values
    if dtype in NULLABLE_DTYPES:
        return _nullable(pd, dtype, values)
    if dtype == "String":
        return pd.array(values, dtype="string")
    return object_array(values)


def _nullable(pd, dtype: str, values: list) -> Any:
    filled, mask = nullable_parts(values, NULLABLE_DTYPES[dtype])
    if dtype == "Bool":
        return pd.arrays.BooleanArray(filled, mask)
    if dtype == "Double":
        return pd.arrays.FloatingArray(filled, mask)
    return pd.arrays.IntegerArray(filled, mask)

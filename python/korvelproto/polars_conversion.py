"""Conversion of a query result dictionary into a polars DataFrame, by way of its Arrow table.

polars takes Arrow's buffers over as they are, so never-null numeric columns still arrive without
a copy; embeddings become polars ``List(Float32)`` columns, as in ``Client.query_polars``.
"""

from typing import TYPE_CHECKING

from .arrow_conversion import to_arrow
from .query_result import QueryResult
from .result_columns import require

if TYPE_CHECKING:  # for the annotation alone: nothing is imported at run time
    import polars


def to_polars(result: QueryResult) -> "polars.DataFrame":
    """A ``polars.DataFrame`` of the result (polars and pyarrow are imported on first use)."""
    pl = require("polars", "polars")
    return pl.from_arrow(to_arrow(result))

"""The type of the dictionary ``Client.query`` returns, for type checkers."""

from typing import Any, TypedDict, Union

import numpy.typing as npt

ColumnValues = Union[npt.NDArray[Any], list[Any]]
"""One column's values: a numpy array for numbers that cannot be null, else a list (see the
README's result types)."""


class QueryResult(TypedDict):
    """``{"data": {column: values}, "dtypes": {column: type name}, "time": float}``.

    "time" is the server's execution time exactly as its END packet carries it (0.0 without one).
    """

    data: dict[str, ColumnValues]
    dtypes: dict[str, str]
    time: float


__all__ = ["ColumnValues", "QueryResult"]

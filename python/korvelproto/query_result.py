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


WireColumnOf = tuple[int, int]
"""A column's wire type code and kind code, as the SCHEMA packet gave them."""


class ResultDictionary(dict):  # type: ignore[type-arg]
    """The dictionary ``Client.query`` returns: a plain ``dict`` with the module's keys and values,
    equal to one, that also keeps ``wire_columns``, {column: (wire type, kind)}, so that ``to_arrow``
    gives the schema that ``stream`` gives the same result (a copy made with ``dict()`` loses it,
    and the conversions then infer it from the type names and values)."""

    def __init__(self, result: dict, wire_columns: dict[str, WireColumnOf]) -> None:  # type: ignore[type-arg]
        super().__init__(result)
        self.wire_columns = wire_columns


__all__ = ["ColumnValues", "QueryResult"]

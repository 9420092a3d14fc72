"""Dataframes of Arrow tables that ``Client.stream`` produced (pandas and polars are imported on use).

pandas: columns that cannot be null keep numpy dtypes (numbers without a copy); nullable numbers
and bools become ``Int64``, ``UInt64``, ``Float64`` and ``boolean`` with ``<NA>``; texts the
``string`` dtype; embeddings and identifier lists one numpy array per row; entity lists lists of
``{"type", "id"}`` dicts; null columns ``None``.
"""

from functools import cache
from typing import Any

from _korvelproto import arrow_schema

from .result_columns import require, type_name_of
from .wire_columns import ROWS


def type_name(arrow_type: Any) -> str:
    """The name ``Client.query`` gives a column of this Arrow type ("Int64", "Embedding", ...)."""
    return _type_names()[arrow_type]


@cache
def _type_names() -> dict[Any, str]:
    """The "dtypes" name of each Arrow type that a result column takes, from the module's table."""
    pa = require("pyarrow", "arrow")
    named = [(row, type_name_of(row)) for row in ROWS]
    named = [(row, name) for row, name in named if name is not None]
    schema = pa.Schema._import_from_c_capsule(arrow_schema([(str(i), row.type, row.kind)
                                                            for i, (row, _) in enumerate(named)]))
    return {field.type: name for field, (_, name) in zip(schema, named)}


def table_to_pandas(table: Any) -> Any:
    """A ``pandas.DataFrame`` of the table; ``attrs`` holds "dtypes" and "time" (from the metadata)."""
    pd = require("pandas", "pandas")
    pa = require("pyarrow", "arrow")
    nullable_types = {pa.int64(): pd.Int64Dtype(), pa.uint64(): pd.UInt64Dtype(), pa.float64(): pd.Float64Dtype(),
                      pa.bool_(): pd.BooleanDtype()}
    columns = {}
    for field, column in zip(table.schema, table.columns):
        columns[field.name] = _pandas_column(pd, pa, field, column, nullable_types)
    frame = pd.DataFrame(columns, copy=False)
    frame.attrs["dtypes"] = {field.name: type_name(field.type) for field in table.schema}
    frame.attrs["time"] = float((table.schema.metadata or {}).get(b"time", b"0"))
    return frame


def _pandas_column(pd, pa, field, column, nullable_types: dict) -> Any:
    if pa.types.is_list(field.type) and pa.types.is_struct(field.type.value_type):
        return pd.Series(entity_lists(column), dtype=object)
    mapped = dict(nullable_types) if field.nullable else {}
    mapped[pa.string()] = pd.StringDtype()
    return column.to_pandas(types_mapper=mapped.get)


def entity_lists(column: Any) -> list:
    """One list of {"type", "id"} dicts per row, built from each chunk's flat entries and offsets
    (a generic ``to_pylist`` costs several times as much); the type names are shared objects."""
    rows: list = []
    for chunk in column.chunks:
        entities = chunk.flatten()
        kinds = entities.field("type").dictionary_encode()
        names = kinds.dictionary.to_pylist()
        types = [names[index] for index in kinds.indices.to_numpy(zero_copy_only=False).tolist()]
        ids = entities.field("id").to_numpy(zero_copy_only=False).tolist()
        dicts = [{"type": name, "id": ident} for name, ident in zip(types, ids)]
        offsets = chunk.offsets.to_numpy()
        bounds = (offsets - offsets[0]).tolist()
        rows.extend(dicts[begin:end] for begin, end in zip(bounds, bounds[1:]))
    return rows


def table_to_polars(table: Any) -> Any:
    """A ``polars.DataFrame`` of the table; polars takes the Arrow buffers over as they are."""
    pl = require("polars", "polars")
    return pl.from_arrow(table)

"""The one schema of a result read in parts, whose parts the server may describe differently.

A column whose values are all null in one part may come as the Null type there, and a column may
hold nulls in one part and not in another; a part without rows may come without columns. Such
parts still form one result: the read's schema takes every part's types (Null gives way to the
other parts' type; a field is nullable when it is in any part), and each part's rows are cast to
it. Parts whose columns differ otherwise (other names, another type) are refused with a
``ProtocolError``.
"""

from typing import TYPE_CHECKING, Any

from .errors import ProtocolError
from .result_columns import require

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pyarrow


def joined_schema(schema: "pyarrow.Schema", part_schema: "pyarrow.Schema", first_index: int) -> "pyarrow.Schema":
    """The read's schema once a part of ``part_schema`` joins the parts of ``schema`` (of which
    partition ``first_index`` came first)."""
    pa = require("pyarrow", "arrow")
    if part_schema.equals(schema) or len(part_schema) == 0:
        return schema
    if part_schema.names == schema.names:
        try:
            joined: pyarrow.Schema = pa.unify_schemas([schema, part_schema])
            return joined
        except (TypeError, ValueError):  # pyarrow's ArrowTypeError and ArrowInvalid
            pass
    raise ProtocolError(f"its result's schema ({columns_text(part_schema)}) differs from that of partition "
                        f"{first_index} ({columns_text(schema)})")


def in_schema(table: "pyarrow.Table", schema: "pyarrow.Schema", first_index: int = 0) -> "pyarrow.Table":
    """A part's table in the read's schema: cast to it, or the schema's empty table for a part
    without rows, whatever columns it came with."""
    if table.schema.equals(schema, check_metadata=False):
        return table
    if table.num_rows == 0:
        return schema.empty_table()
    joined_schema(schema, table.schema, first_index)  # refuses other columns, naming both
    try:
        return table.cast(schema)
    except (TypeError, ValueError) as error:  # a Null or nullable column of the read with values here
        raise ProtocolError(f"its result's schema ({columns_text(table.schema)}) does not fit that of partition "
                            f"{first_index} ({columns_text(schema)}): {error}") from None


def columns_text(schema: Any) -> str:
    """The schema's fields as "name: type" ("name: type not null"), for a message."""
    return ", ".join(f"{field.name}: {field.type}{'' if field.nullable else ' not null'}" for field in schema)

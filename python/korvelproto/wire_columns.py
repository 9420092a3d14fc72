"""The wire column table of the native module, in the forms the package and its test tools use.

``_korvelproto.WIRE_COLUMNS`` lists every (wire type, kind) pair that a result schema may carry,
with the type name ("dtypes") that ``query`` gives its columns, or None for a pair whose columns
``query`` refuses (identifier lists and nullable constants). The enumerations of type and kind
codes and the kinds each type comes in follow from it, so that a wire type added to the native
table needs no second list here.
"""

from enum import IntEnum
from typing import NamedTuple

from _korvelproto import WIRE_COLUMNS


class WireColumn(NamedTuple):
    """One accepted (wire type, kind) pair."""

    type: int
    type_name: str
    kind: int
    kind_name: str
    dtype: str | None


ROWS = tuple(WireColumn(*row) for row in WIRE_COLUMNS)

Kind = IntEnum("Kind", sorted({(row.kind_name, row.kind) for row in ROWS}, key=lambda pair: pair[1]))
Kind.__doc__ = "Column kind code of a schema entry."

TypeCode = IntEnum("TypeCode", sorted({(row.type_name, row.type) for row in ROWS}, key=lambda pair: pair[1]))
TypeCode.__doc__ = "Column value type code of a schema entry."

KINDS = {type_code: tuple(Kind(row.kind) for row in ROWS if row.type == type_code) for type_code in TypeCode}
"""The kinds each wire type comes in."""

"""Type stub of wire_columns: the enumerations it builds from the native module's table, with their
members spelled out for type checkers (a test checks them against the module's table)."""

from enum import IntEnum
from typing import NamedTuple

class WireColumn(NamedTuple):
    type: int
    type_name: str
    kind: int
    kind_name: str
    dtype: str | None

ROWS: tuple[WireColumn, ...]

class Kind(IntEnum):
    """Column kind code of a schema entry."""

    VECTOR = 0
    OPTIONAL_VECTOR = 1
    CONSTANT = 2
    OPTIONAL_CONST = 3

class TypeCode(IntEnum):
    """Column value type code of a schema entry."""

    UNSIGNED_LONG = 0
    LONG = 1
    DOUBLE = 2
    STRING = 3
    CUSTOM_BOOL = 4
    ID_LIST = 5
    EMBEDDING = 6
    ENTITY_LIST = 7
    VALUE_TYPE = 8
    ID1 = 11
    ID2 = 12
    ID3 = 13
    ID4 = 14
    ID5 = 15
    ID6 = 16
    COMMIT_HASH = 18
    PROPERTY_NULL = 19

KINDS: dict[TypeCode, tuple[Kind, ...]]

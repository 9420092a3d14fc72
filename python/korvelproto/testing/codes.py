"""Numeric codes of the result protocol: packet types, column type and kind codes, query status."""

from enum import IntEnum

from _korvelproto import QUERY_STATUS_NAMES


class MessageType(IntEnum):
    """Packet type, the first byte of every packet header."""

    SCHEMA = 0
    DATA = 1
    BATCH_END = 2
    END = 3
    ERROR = 4
    PROTOCOL_ERROR = 5


class Kind(IntEnum):
    """Column kind code of a schema entry."""

    VECTOR = 0
    OPTIONAL_VECTOR = 1
    CONSTANT = 2
    OPTIONAL_CONST = 3


class TypeCode(IntEnum):
    """Column value type code of a schema entry (9, 10 and 17 are not assigned)."""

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


# The client's own table of names, so that the server and the client cannot disagree on a code.
Status = IntEnum("Status", [(name, code) for code, name in enumerate(QUERY_STATUS_NAMES)], module=__name__)
Status.__doc__ = "Query status code carried by an ERROR packet (0 is success)."

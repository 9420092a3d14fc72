"""Numeric codes of the result protocol: packet types, query status, and the column type and kind
codes of the client's wire column table."""

from enum import IntEnum

from _korvelproto import QUERY_STATUS_NAMES

from ..wire_columns import Kind, TypeCode

__all__ = ["Kind", "MessageType", "Status", "TypeCode"]


class MessageType(IntEnum):
    """Packet type, the first byte of every packet header."""

    SCHEMA = 0
    DATA = 1
    BATCH_END = 2
    END = 3
    ERROR = 4
    PROTOCOL_ERROR = 5


# The client's own table of names, so that the server and the client cannot disagree on a code.
Status = IntEnum("Status", [(name, code) for code, name in enumerate(QUERY_STATUS_NAMES)], module=__name__)
Status.__doc__ = "Query status code carried by an ERROR packet (0 is success)."

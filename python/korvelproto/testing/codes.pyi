"""Type stub of codes: the query status enumeration, built from the native module's table, with its
members spelled out for type checkers (a test checks them against the module's table)."""

from enum import IntEnum

from ..wire_columns import Kind as Kind
from ..wire_columns import TypeCode as TypeCode

__all__ = ["Kind", "MessageType", "Status", "TypeCode"]

class MessageType(IntEnum):
    """Packet type, the first byte of every packet header."""

    SCHEMA = 0
    DATA = 1
    BATCH_END = 2
    END = 3
    ERROR = 4
    PROTOCOL_ERROR = 5

class Status(IntEnum):
    """Query status code carried by an ERROR packet (0 is success)."""

    OK = 0
    GRAPH_NOT_FOUND = 1
    PARSE_ERROR = 2
    ANALYZE_ERROR = 3
    PLAN_ERROR = 4
    EXEC_ERROR = 5
    COMMIT_NOT_FOUND = 6
    COMMIT_NOT_LOADED = 7
    CHANGE_NOT_FOUND = 8

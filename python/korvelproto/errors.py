"""Typed errors of the package and their mapping from the native module's RuntimeError texts.

The native module reports every failure as a plain ``RuntimeError`` whose text says what went
wrong. The wrapper raises the same text as one of the classes below, chosen by how the text
starts, so callers can tell a rejected query from a dead server or a garbled response while
``except RuntimeError`` keeps working.
"""

import re
from contextlib import contextmanager
from typing import Iterator

STATUS_CODES = {
    "OK": 0,
    "GRAPH_NOT_FOUND": 1,
    "PARSE_ERROR": 2,
    "ANALYZE_ERROR": 3,
    "PLAN_ERROR": 4,
    "EXEC_ERROR": 5,
    "COMMIT_NOT_FOUND": 6,
    "COMMIT_NOT_LOADED": 7,
    "CHANGE_NOT_FOUND": 8,
}
"""Query status names and the codes the server sends for them (0 is success)."""


class KorvelError(RuntimeError):
    """Any failure reported by the client; ``str(error)`` is the native module's text."""


class QueryError(KorvelError):
    """The server ran the query and reported a failure.

    ``status`` is the status name ("PARSE_ERROR", ..., or "UNKNOWN_STATUS" for a code this
    client has no name for), ``code`` its number and
    ``server_message`` the server's own text (possibly empty). The connection stays usable.
    """

    def __init__(self, message: str, status: str, code: int, server_message: str) -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.server_message = server_message


class KorvelConnectionError(KorvelError):
    """The server could not be reached, or the connection failed while a query was under way."""


class ProtocolError(KorvelError):
    """The server's response could not be read as a result: malformed HTTP, packets or columns."""


_CONNECTION_PREFIXES = (
    "Failed to resolve remote address: ",
    "Failed to connect to ",
    "Failed to send HTTP request: ",
    "sendmsg returned 0",
    "Connection closed during HTTP read",
    "Failed to read HTTP response: ",
    "Connection closed mid-response",
    "Failed to read response body: ",
    "Connection closed mid-chunk",
    "readv failed: ",
)

_PROTOCOL_PREFIXES = (
    "HTTP scratch buffer full",
    "HTTP response headers exceed scratch capacity",
    "Malformed HTTP response status line",
    "Malformed HTTP status code",
    "Server returned HTTP ",
    "Malformed chunk size line: ",
    "Invalid character in chunk size line",
    "Server proto payload exceeds client inbuf capacity",
    "Expected CRLF between chunks",
    "Unexpected proto packet after END/ERROR",
    "Proto header dataLen does not match chunk payload size",
    "Invalid message type received",
    "Invalid END packet payload size",
    "Invalid ERROR packet payload size",
    "Protocol error from server: ",
    "KorvelProtoInBuf: read past end of received data",
    "Unsupported incoming column ",
    "Unsupported internal kind for type:",
    "Unsupported column kind",
    "Unsupported type for ",
    "Entity List Entry can't be broken up across packet/buffer boundaries",
    "Can not check result for column of kind ",
    "dataframeToNumpy: unhandled column kind: ",
    # Failed internal checks on the query path are reached only through bytes the server sent
    # (a chunk too small to hold a packet header, a second schema in one result).
    "Internal Error: The assertion ",
)

_STATUS_TEXT = re.compile(r"([A-Z][A-Z_]*): (.*)", re.DOTALL)
# How the module reports a status code that has no name (one from a newer server).
_UNKNOWN_STATUS_TEXT = re.compile(r"(UNKNOWN_STATUS)\(([0-9]+)\): (.*)", re.DOTALL)


def error_from_message(message: str) -> KorvelError:
    """The typed error for a text of the native module.

    Texts that name no connection, protocol or query-status failure (an invalid commit hash,
    graph name, host or port) give the base class ``KorvelError``.
    """
    status = _STATUS_TEXT.fullmatch(message)
    if status and STATUS_CODES.get(status.group(1), 0) != 0:
        name = status.group(1)
        return QueryError(message, name, STATUS_CODES[name], status.group(2))
    unknown = _UNKNOWN_STATUS_TEXT.fullmatch(message)
    if unknown:
        return QueryError(message, unknown.group(1), int(unknown.group(2)), unknown.group(3))
    if message.startswith(_CONNECTION_PREFIXES):
        return KorvelConnectionError(message)
    if message.startswith(_PROTOCOL_PREFIXES):
        return ProtocolError(message)
    return KorvelError(message)


@contextmanager
def translated_errors() -> Iterator[None]:
    """Re-raises the native module's RuntimeErrors inside the block as typed errors."""
    try:
        yield
    except RuntimeError as error:
        if type(error) is not RuntimeError:
            raise
        raise error_from_message(str(error)) from None

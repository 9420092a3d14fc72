"""Errors of the package: the native module's error classes, and the query status codes.

The native module raises each failure as the class of its family, all subclasses of
``KorvelError`` and so of ``RuntimeError`` (``except RuntimeError`` keeps working); ``str(error)``
is the module's text. ``KorvelError`` itself is raised for a bad argument or setting (an invalid
commit hash, graph name, host or port). A ``std::bad_alloc`` or other unexpected native failure
stays a plain ``RuntimeError``.

- ``QueryError``: the server ran the query and rejected it; ``status`` is the status name
  ("PARSE_ERROR", ..., or "UNKNOWN_STATUS" for a code without a name), ``code`` its number and
  ``server_message`` the server's own text (possibly empty). The connection stays usable.
- ``KorvelConnectionError``: the server could not be reached, or the connection failed while a
  query was under way.
- ``QueryTimeoutError``: a connect ran past ``connect_timeout`` or a query past ``timeout``. It is
  a ``KorvelConnectionError`` and a built-in ``TimeoutError``. The connection is closed; the next
  query reconnects.
- ``QueryCancelledError``: ``Client.cancel()`` ended the running query or open stream. The
  connection is closed; the next query reconnects.
- ``ProtocolError``: the response could not be read as a result (malformed HTTP, packets or
  columns, or data the client does not support).
- ``ResultTooLargeError``: the memory a result would be built into (its values and the Python
  objects made of them) crosses the client's ``max_result_bytes``; the connection is closed (the
  next query reconnects) and what was built is freed.
- ``InternalError``: a broken internal invariant of the client (a failed check).
"""

from _korvelproto import (QUERY_STATUS_NAMES, InternalError, KorvelConnectionError, KorvelError, ProtocolError,
                          QueryCancelledError, QueryError, QueryTimeoutError, ResultTooLargeError)

STATUS_CODES = {name: code for code, name in enumerate(QUERY_STATUS_NAMES)}
"""Query status names and the codes the server sends for them (0 is success)."""

__all__ = ["InternalError", "KorvelConnectionError", "KorvelError", "ProtocolError", "QueryCancelledError",
           "QueryError", "QueryTimeoutError", "ResultTooLargeError", "STATUS_CODES"]

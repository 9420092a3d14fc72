"""Errors of the package: the native module's error classes, their table, and the query status codes.

Every class is one kind of the native module's table of error kinds (``_korvelproto.ERROR_KINDS``),
which also gives the command line's exit code for it; ``__all__`` is the package's one list of the
classes, and a test holds it equal to the table. All are subclasses of ``KorvelError`` and so of
``RuntimeError`` (``except RuntimeError`` keeps working); ``str(error)`` is the module's text. A
``std::bad_alloc`` or other unexpected native failure stays a plain ``RuntimeError``.

- ``KorvelError`` itself: a call that the client's state does not allow (a second call while a
  query of the client runs, a stream that was handed over).
- ``InvalidSettingError``: a setting was given a value it cannot take (a commit hash, graph name,
  host or port text, time limit, change id, byte count, credentials or header field, named but
  its value never shown). It is also a ``ValueError``; a value of
  the wrong type raises ``TypeError`` instead.
- ``ParameterError``: a query's parameters do not fit its text (a ``$name`` without a value, a
  value without a ``$name``, a ``$`` where no parameter can stand) or a value has no Cypher literal
  (an int beyond 64 bits, NaN or an infinity, a text with a lone surrogate, a map key with a
  backtick). It is also a ``ValueError``; a value of a type without a literal raises ``TypeError``
  instead. Its text names parameters and positions, never a value.
- ``KorvelConnectionError``: the server could not be reached, or the connection failed while a
  query was under way.
- ``TlsError``: the TLS handshake failed, or the server's certificate chain or name could not be
  verified; the text names the host and the reason. It is a ``KorvelConnectionError``.
- ``QueryTimeoutError``: a connect ran past ``connect_timeout`` or a query past ``timeout``. It is
  a ``KorvelConnectionError`` and a built-in ``TimeoutError``. The connection is closed; the next
  query reconnects.
- ``PoolTimeoutError``: no client of a connection pool (``Pool``, ``aio.AsyncPool``) became free
  within the pool's ``timeout``. It is a built-in ``TimeoutError`` too; nothing was sent.
- ``AuthenticationError``: the server answered HTTP 401 (no valid credentials) or 403 (the
  credentials may not do this). It is a ``KorvelConnectionError``; its text is the server's status
  line and shows no credential. The connection is closed; the next query reconnects.
- ``QueryCancelledError``: ``Client.cancel()`` ended the running query or open stream. The
  connection is closed; the next query reconnects.
- ``ProtocolError``: the response could not be read as a result (malformed HTTP, packets or
  columns, or data the client does not support).
- ``QueryError``: the server ran the query and rejected it; ``status`` is the status name
  ("PARSE_ERROR", ..., or "UNKNOWN_STATUS" for a code without a name), ``code`` its number and
  ``server_message`` the server's own text (possibly empty). The connection stays usable.
- ``ResultTooLargeError``: the memory a result would be built into (its values and the Python
  objects made of them) crosses the client's ``max_result_bytes``; the connection is closed (the
  next query reconnects) and what was built is freed.
- ``FatalError``: a broken internal invariant of the client (a failed check). ``InternalError`` is
  the same class under its earlier name.
"""

from typing import NamedTuple

import _korvelproto
from _korvelproto import (QUERY_STATUS_NAMES, AuthenticationError, FatalError, InvalidSettingError,
                          KorvelConnectionError, KorvelError, ParameterError, PoolTimeoutError, ProtocolError,
                          QueryCancelledError, QueryError, QueryTimeoutError, ResultTooLargeError, TlsError)

InternalError = FatalError
"""``FatalError`` under its earlier name, for code written before the rename."""

__all__ = ["AuthenticationError", "FatalError", "InternalError", "InvalidSettingError", "KorvelConnectionError",
           "KorvelError", "ParameterError", "PoolTimeoutError", "ProtocolError", "QueryCancelledError", "QueryError",
           "QueryTimeoutError", "ResultTooLargeError", "STATUS_CODES", "TlsError"]

STATUS_CODES = {name: code for code, name in enumerate(QUERY_STATUS_NAMES)}
"""Query status names and the codes the server sends for them (0 is success)."""


class ErrorKind(NamedTuple):
    """One row of the table of error kinds."""

    error: type[KorvelError]
    exit_code: int
    """The command line's exit code for an error of this kind."""
    exit_meaning: str
    """What the exit code means: given by the first kind with that code, "" for the others."""


ERROR_KINDS: tuple[ErrorKind, ...] = tuple(
    ErrorKind(getattr(_korvelproto, name), exit_code, exit_meaning)
    for name, _base, exit_code, exit_meaning in _korvelproto.ERROR_KINDS)
"""The native module's table of error kinds with their classes, every kind after its base."""


def _rebuilt_by_calling_the_class(error: BaseException) -> tuple[object, ...]:
    """How pickle and copy rebuild an error of the package: its class called with its args, then
    its attributes (``status``, ``partition``, ...) set back."""
    return (type(error), error.args, error.__dict__ or None)


# The classes' reduction of their own, rather than one of Python's built-in ones: tblib, whose
# pickling support Dask's distributed installs for every exception class on import, rebuilds an
# error whose reduction is built-in through the first __new__ of its class's bases, which Python
# refuses for QueryTimeoutError (a TimeoutError, so an OSError, beneath RuntimeError): copying or
# pickling one would raise TypeError instead. Every class inherits it from KorvelError.
KorvelError.__reduce__ = _rebuilt_by_calling_the_class

"""KorvelDB Binary Protocol Python bindings (nanobind)"""

from collections.abc import Sequence

from typing_extensions import CapsuleType


class KorvelProtoClient:
    def __init__(self, host: str, port: str) -> None: ...

    def connect(self) -> None: ...

    def disconnect(self) -> None: ...

    def is_connected(self) -> bool: ...

    def set_remote_address(self, address: str) -> None: ...

    def set_remote_port(self, port: str) -> None: ...

    def set_graph_name(self, name: str) -> None: ...

    def set_change_id(self, change_id: int) -> None: ...

    def clear_change_id(self) -> None: ...

    def set_commit_hash(self, commit_hash: str) -> None: ...

    def clear_commit_hash(self) -> None: ...

    def query(self, cypher: str, progress: object | None = None) -> dict: ...

    def query_with_wire_columns(self, cypher: str, progress: object | None = None) -> tuple:
        """
        query's dictionary and {column: (wire type, kind)} of its columns, as the SCHEMA packet gave them; progress (if not None) is called after each batch as progress(rows, batches, response bytes), each so far.
        """

    def set_basic_auth(self, user: str, password: str) -> None:
        """
        Sends Authorization: Basic with this user and password (UTF-8) from the next request on.
        """

    def set_bearer_token(self, token: str) -> None:
        """Sends Authorization: Bearer with this token from the next request on."""

    def clear_authorization(self) -> None:
        """Sends no Authorization header."""

    def authorization_scheme(self) -> str:
        """Which credentials are set: "Basic", "Bearer" or "" for none."""

    def set_headers(self, headers: Sequence[tuple[str, str]]) -> None:
        """
        Header fields (name, value) sent with every request from the next one on.
        """

    def headers(self) -> list[tuple[str, str]]: ...

    def set_max_result_bytes(self, max_result_bytes: int | None) -> None:
        """
        The most memory one result may be built into, its Python objects included; None: no limit.
        """

    def max_result_bytes(self) -> int | None: ...

    def set_reuse_bytes(self, reuse_bytes: int) -> None:
        """The cap of what the client keeps for reuse between queries."""

    def reuse_bytes(self) -> int: ...

    def held_for_reuse(self) -> int:
        """What the client keeps for reuse now, in bytes."""

    def release_memory(self) -> None:
        """Frees what the client keeps for reuse."""

    def reconnects_at_next_query(self) -> bool: ...

    def reconnects(self) -> tuple[int, str, bool]:
        """
        (count, reason, after_error): how many times queries connected again, the latest reason and whether it followed a fault.
        """

    def response_counts(self) -> tuple[int, int]:
        """
        (batches, bytes) of the running or last query's response so far: the batches handed out, and the bytes of its HTTP response received (head, framing, packets).
        """

    def remote_address(self) -> str: ...

    def remote_port(self) -> str: ...

    def graph_name(self) -> str: ...

    def change_id(self) -> int: ...

    def commit_hash(self) -> int: ...

    def set_tls(self, enabled: bool, verify: bool = True, ca_file: str | None = None, cert_file: str | None = None, key_file: str | None = None, server_name: str | None = None) -> None:
        """
        TLS for the next connections: with enabled, the server's certificate chain is verified against ca_file (else the system's CA store) and its name against server_name (else the host) unless verify is False, which is unsafe; cert_file and key_file are the client's own certificate.
        """

    def tls(self) -> dict:
        """The TLS settings, as set_tls takes them."""

    def connect_timeout(self) -> float | None: ...

    def set_connect_timeout(self, seconds: float | None) -> None:
        """Bounds name resolution plus connect, in seconds; None means no limit."""

    def query_timeout(self) -> float | None: ...

    def set_query_timeout(self, seconds: float | None) -> None:
        """
        Bounds one query from its first byte sent to its end, in seconds; None means no limit.
        """

    def cancel(self) -> None:
        """
        Makes the running query or open stream raise QueryCancelledError; safe from any thread and from a signal handler.
        """

    def result_stream(self, cypher: str, whole_result: bool = False) -> ResultStream:
        """
        Runs a query whose result is read as Arrow batches through PyCapsules; with whole_result the batches form one result: a constant column holds its first value in every batch, and max_result_bytes bounds all batches together.
        """

    def query_running(self) -> bool:
        """
        Whether a call that uses the connection (a query, a stream's read, connect) runs now.
        """

    def stream_open(self) -> bool:
        """
        Whether a query of this client is open: a stream not read to its end nor closed.
        """

WIRE_COLUMNS: tuple = ...

class KorvelError(RuntimeError):
    """
    Any failure reported by the client; str(error) is the client's text. Raised as this class itself for a call that the client's state does not allow, such as a second call while a query of the client runs.
    """

class InvalidSettingError(KorvelError, ValueError):
    """
    A setting was given a value it cannot take: a commit hash, graph name, host or port text, time limit, change id, byte count, credentials or header field (named, its value never shown). It is also a ValueError; a value of the wrong type raises TypeError instead. Nothing was sent.
    """

class ParameterError(KorvelError, ValueError):
    """
    A query's parameters do not fit its text: a $name without a value, a value without a $name, a '$' where no parameter can stand, or a value that has no Cypher literal (an int beyond 64 bits, NaN or an infinity, a text with a lone surrogate, a map key with a backtick). It is also a ValueError; a value of a type that has no literal raises TypeError instead. The text names parameters and positions, never a value. Nothing was sent.
    """

class KorvelConnectionError(KorvelError):
    """
    The server could not be reached, or the connection failed while a query was under way.
    """

class TlsError(KorvelConnectionError):
    """
    The TLS handshake with the server failed, or its certificate chain or name could not be verified; the text names the host and the reason. Nothing of the query was sent.
    """

class QueryTimeoutError(KorvelConnectionError, TimeoutError):
    """
    A connect ran past ``connect_timeout`` or a query past ``timeout``; the connection is closed and the next query reconnects.
    """

class PoolTimeoutError(KorvelError, TimeoutError):
    """
    No client of a connection pool became free within the pool's ``timeout``; nothing was sent.
    """

class AuthenticationError(KorvelConnectionError):
    """
    The server answered HTTP 401 (no valid credentials: see ``auth``, ``token`` and ``token_provider``) or 403 (the credentials may not do this); the text is its status line and shows no credential. The connection is closed and the next query reconnects.
    """

class QueryCancelledError(KorvelError):
    """
    The running query or open stream was cancelled (``Client.cancel()``); the connection is closed and the next query reconnects.
    """

class ProtocolError(KorvelError):
    """
    The server's response could not be read as a result: malformed HTTP, packets or columns, or data the client does not support.
    """

class QueryError(KorvelError):
    """
    The server ran the query and rejected it; the connection stays usable.

    ``status`` is the status name ("PARSE_ERROR", ..., or "UNKNOWN_STATUS" for a code without a name), ``code`` its number and ``server_message`` the server's own text (possibly empty).
    """

    status: str
    code: int
    server_message: str

class ResultTooLargeError(KorvelError):
    """
    The memory a result would be built into (its values and the Python objects made of them) crosses the client's max_result_bytes; the connection is closed and what was built freed.
    """

class FatalError(KorvelError):
    """
    A broken internal invariant of the client: a failed check, named with its source. The package also names it ``InternalError``, its earlier name.
    """

ERROR_KINDS: tuple[tuple[str, str | None, int, str], ...]

QUERY_STATUS_NAMES: tuple[str, ...]

class ResultStream:
    def schema_capsule(self) -> CapsuleType:
        """An "arrow_schema" PyCapsule of the result's schema."""

    def next_array_capsule(self) -> object:
        """
        An "arrow_array" PyCapsule of the next batch (a struct array), or None after the last.
        """

    def stream_capsule(self) -> CapsuleType:
        """
        An "arrow_array_stream" PyCapsule of the batches not read yet; this object reads no more.
        """

    def close(self) -> bool:
        """
        Abandons the query unless it has ended; returns whether that closed the connection.
        """

    @property
    def time(self) -> float | None:
        """The server's execution time once the result has ended."""

    @property
    def ended(self) -> bool: ...

    @property
    def constant_columns(self) -> list[int]:
        """
        Positions of the constant columns, whose every batch repeats its own value.
        """

class PartitionedRead:
    def __init__(self, queries: Sequence[str], queued_batches: int, connections: int) -> None:
        """
        A read of query i as partition i over as many clients as connections, given by add_client; at most queued_batches batches wait to be taken.
        """

    def add_client(self, client: object) -> None:
        """
        Borrows the client and starts reading on it, on a thread of its own that closes its connection at its end.
        """

    def next_event(self) -> object:
        """
        ("started", partition, schema capsule), ("batch", partition, array capsule) or ("ended", partition, time); None after the last. Raises the read's first failure.
        """

    def cancel(self) -> None:
        """
        Stops the read: its parts end within a tick and next_event raises QueryCancelledError.
        """

    def close(self) -> None:
        """
        Stops the read unless it has ended and waits for its threads, which close their connections.
        """

    @property
    def failed_partition(self) -> int | None:
        """
        The partition whose failure next_event raises; None before a failure and after a cancel.
        """

def bind_parameters(cypher: str, params: object | None = None, ignore_unused: bool = False) -> str:
    """
    The query text to send: each $name token outside string literals, quoted names and comments replaced by the Cypher literal of params[name]; raises ParameterError or TypeError otherwise.
    """

def live_arrow_arrays() -> int:
    """
    Exported Arrow array nodes (arrays, children) whose release has not run yet.
    """

def live_arrow_schemas() -> int:
    """Exported Arrow schema nodes whose release has not run yet."""

def arrow_schema(columns: Sequence[tuple[str, int, int]]) -> CapsuleType:
    """
    An "arrow_schema" PyCapsule of the schema that a stream of a result with these columns, (name, wire type, kind) each, has.
    """

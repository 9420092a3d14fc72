"""The client object users hold: one server connection, its query settings, typed errors, dataframes."""

import math
import operator
import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, cast

from _korvelproto import KorvelProtoClient

from .client_description import describe_html, describe_repr
from .credentials import Credentials, header_fields
from .connection_settings import ConnectionSettings, settings_of
from .errors import InvalidSettingError, KorvelConnectionError
from .parameters import Parameters, bind_parameters
from .progress import ProgressOption
from .query_log import log_connect, log_connect_failure
from .query_result import QueryResult, ResultDictionary
from .query_run import QueryRun
from .result_columns import longest_column
from .result_stream import ResultStream
from .tls_settings import TlsSettings
from .table_conversion import table_to_pandas, table_to_polars

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pandas
    import polars
    import pyarrow

_HEAD = "head"
_NONE = 2**64 - 1  # the commit hash and change id that mean "none": read the newest state


class Client(TlsSettings):
    """A connection to a KorvelDB server that runs Cypher queries on one graph.

    ``graph``, ``commit`` and ``change`` can be changed at any time and apply from the next query.
    ``commit`` is a commit hash as hexadecimal text or int, ``change`` a change id; ``None``
    (and, for ``commit``, the text "head") reads the newest state. Used as a context manager, leaving the block
    disconnects. Failures raise ``KorvelError`` subclasses (see ``korvelproto.errors``).

    After a failed query other than one the server rejected (``QueryError``), the connection may
    still hold the rest of the response, so the client closes it and reconnects at the next query;
    so it does after a stream closed before its end. The settings and that rule belong to the
    native client; this object reads and forwards them.

    ``connect_timeout`` bounds name resolution plus connect, ``timeout`` one query from its first
    byte sent to its end (seconds; ``None``, the default, means no limit); past either,
    ``QueryTimeoutError``. Waits release the interpreter lock, so other threads run meanwhile, and
    Ctrl-C ends them. One query runs at a time on a client; ``cancel()`` may be called from any
    thread or a signal handler.

    Memory: ``max_result_bytes`` bounds what one result may be built into (``None``: no limit);
    ``reuse_bytes`` caps what the client keeps between queries to reuse (``None``: the default),
    which ``close()`` and ``release_memory()`` free.

    Credentials: ``auth`` (a (user, password) tuple: HTTP Basic), ``token`` (HTTP Bearer) or
    ``token_provider`` (a callable returning the Bearer token, called before each request, so a
    token that expires is renewed). At most one is in use; setting one replaces the others.
    ``headers`` adds header fields of its own to every request. Like the other settings they apply
    from the next request. No credential or header value appears in ``repr``, an error's text or
    a warning; credentials sent in the clear to a host other than loopback give an
    ``InsecureCredentialsWarning`` once.
    """

    def __init__(self, host: str, port: int | str, graph: str | None = None,
                 commit: str | int | None = None, change: int | None = None,
                 connect_timeout: float | None = None, timeout: float | None = None,
                 max_result_bytes: int | None = None, reuse_bytes: int | None = None,
                 auth: tuple[str, str] | None = None, token: str | None = None,
                 token_provider: Callable[[], str] | None = None, headers: Mapping[str, str] | None = None, *,
                 tls: bool = False, tls_verify: bool = True, tls_ca_file: "str | os.PathLike[str] | None" = None,
                 tls_cert_file: "str | os.PathLike[str] | None" = None,
                 tls_key_file: "str | os.PathLike[str] | None" = None, tls_server_name: str | None = None) -> None:
        self._native = KorvelProtoClient(host, _port_text(port))
        self._configure_tls(tls, tls_verify, tls_ca_file, tls_cert_file, tls_key_file, tls_server_name)
        self._credentials = Credentials(self._native)
        if sum(given is not None for given in (auth, token, token_provider)) > 1:
            raise InvalidSettingError("give at most one of auth, token and token_provider")
        if graph is not None:
            self.graph = graph
        self.commit = commit
        self.change = change
        self.connect_timeout = connect_timeout
        self.timeout = timeout
        self.max_result_bytes = max_result_bytes
        if reuse_bytes is not None:
            self.reuse_bytes = reuse_bytes
        self.auth = auth
        self.token = token
        self.token_provider = token_provider
        self.headers = headers

    @property
    def host(self) -> str:
        """The server's host name or address."""
        return self._native.remote_address()

    @property
    def port(self) -> str:
        """The server's port, as text."""
        return self._native.remote_port()

    @property
    def graph(self) -> str:
        """The graph that queries run on ("default" unless set)."""
        return self._native.graph_name()

    @graph.setter
    def graph(self, name: str) -> None:
        self._native.set_graph_name(name)

    @property
    def commit(self) -> str | None:
        """The commit hash queries read from, as lower-case hexadecimal text; None for the newest."""
        value = self._native.commit_hash()
        return None if value == _NONE else format(value, "x")

    @commit.setter
    def commit(self, commit: str | int | None) -> None:
        if commit is None or commit == _HEAD:
            self._native.clear_commit_hash()
        else:
            self._native.set_commit_hash(_commit_text(commit))

    @property
    def change(self) -> int | None:
        """The change id queries read from; None for the newest."""
        value = self._native.change_id()
        return None if value == _NONE else value

    @change.setter
    def change(self, change: int | None) -> None:
        if change is None:
            self._native.clear_change_id()
            return
        self._native.set_change_id(_change_id(change))

    @property
    def connect_timeout(self) -> float | None:
        """Seconds that name resolution plus connect may take; None for no limit."""
        return self._native.connect_timeout()

    @connect_timeout.setter
    def connect_timeout(self, seconds: float | None) -> None:
        self._native.set_connect_timeout(_seconds(seconds, "connect_timeout"))

    @property
    def timeout(self) -> float | None:
        """Seconds that one query may take from its first byte sent to its end; None for no limit."""
        return self._native.query_timeout()

    @timeout.setter
    def timeout(self, seconds: float | None) -> None:
        self._native.set_query_timeout(_seconds(seconds, "timeout"))

    @property
    def auth(self) -> tuple[str, str] | None:
        """The (user, password) sent as HTTP Basic credentials (UTF-8); None when not in use."""
        return cast("tuple[str, str] | None", self._credentials.get("auth"))

    @auth.setter
    def auth(self, auth: tuple[str, str] | None) -> None:
        self._credentials.set_auth(auth)

    @property
    def token(self) -> str | None:
        """The token sent as HTTP Bearer credentials; None when not in use."""
        return cast("str | None", self._credentials.get("token"))

    @token.setter
    def token(self, token: str | None) -> None:
        self._credentials.set_token(token)

    @property
    def token_provider(self) -> Callable[[], str] | None:
        """Called before each request for the Bearer token to send; an exception it raises ends
        the call before anything is sent. None when not in use."""
        return cast("Callable[[], str] | None", self._credentials.get("token_provider"))

    @token_provider.setter
    def token_provider(self, provider: Callable[[], str] | None) -> None:
        self._credentials.set_token_provider(provider)

    @property
    def headers(self) -> dict[str, str]:
        """Header fields of its own sent with every request. Names are HTTP tokens and values have
        no control characters; Host, Content-Length, Content-Type, Connection and Authorization
        (see ``auth`` and ``token``) are the client's own and refused."""
        return dict(self._native.headers())

    @headers.setter
    def headers(self, headers: Mapping[str, str] | None) -> None:
        self._native.set_headers(header_fields(headers))

    def cancel(self) -> None:
        """Makes the running query, open stream or ``connect()`` raise ``QueryCancelledError`` in
        about 20 ms at most.

        Safe from any thread and from a signal handler; the connection is closed and the next query
        reconnects. Does nothing when neither a query nor a connect runs.
        """
        self._native.cancel()

    @property
    def max_result_bytes(self) -> int | None:
        """The most memory one result may be built into; None (the default) for no limit.

        It counts the result's values as they are decoded and gathered and the Python objects that
        ``query`` makes of them (a constant repeated for every row, an object per row), not only
        the bytes received. Crossing it raises ``ResultTooLargeError``: the connection is closed
        (the next query reconnects) and what was built is freed. ``stream`` applies it to each
        batch as it is built (constants repeated for every row included, counted before they are
        built); ``query_arrow`` (and so ``query_df`` and ``query_polars``) to all batches together.
        """
        return self._native.max_result_bytes()

    @max_result_bytes.setter
    def max_result_bytes(self, limit: int | None) -> None:
        self._native.set_max_result_bytes(None if limit is None else _byte_count("max_result_bytes", limit))

    @property
    def reuse_bytes(self) -> int:
        """The cap of what the client keeps between queries to reuse: storage of earlier results, text
        buffers. Lowering it frees what lies beyond; ``close()`` and ``release_memory()`` free it all."""
        return self._native.reuse_bytes()

    @reuse_bytes.setter
    def reuse_bytes(self, cap: int) -> None:
        self._native.set_reuse_bytes(_byte_count("reuse_bytes", cap))

    def release_memory(self) -> None:
        """Frees what the client keeps to reuse; its later queries run as the first one did."""
        self._native.release_memory()

    @property
    def settings(self) -> ConnectionSettings:
        """The client's settings as one value (``ConnectionSettings``): picklable, its repr
        without secrets; ``settings.connect()`` makes a client like this one."""
        return settings_of(self)

    def connect(self) -> "Client":
        """Opens the connection, closing an open one first; returns the client."""
        try:
            self._native.connect()
        except BaseException as error:
            log_connect_failure(self.host, self.port, error)
            raise
        log_connect(self.host, self.port, self.tls)
        return self

    def close(self) -> None:
        """Closes the connection and frees what the client keeps to reuse; ``connect()`` opens a new one."""
        self._native.disconnect()

    @property
    def connected(self) -> bool:
        """Whether the connection is open."""
        return self._native.is_connected()

    def query(self, cypher: str, params: Parameters | None = None, *,
              progress: ProgressOption = None) -> QueryResult:
        """Runs one query; returns {"data": {name: values}, "dtypes": {name: type name}, "time": float}.

        Each ``$name`` token of ``cypher`` outside string literals, quoted names and comments is
        replaced by the Cypher literal of ``params["name"]`` (None, bool, int, float, str, list,
        tuple or dict with str keys); every other byte is sent as written. A ``$name`` without a
        value, a value without a ``$name`` or a misplaced ``$`` raises ``ParameterError``, a value
        of another type ``TypeError``, before anything is sent. So do ``stream``, ``query_arrow``,
        ``query_df`` and ``query_polars`` (see ``korvelproto.parameters``).

        ``progress`` (every call that reads a result takes it): a callable called with a
        ``Progress`` after each batch and once more with ``done=True`` at the result's end, or
        True for a tqdm bar (``ProgressBar``). An exception it raises ends the query and passes
        on unchanged; before the response's end it closes the connection (the next query reconnects).
        """
        run = QueryRun(self, self._native, "query", cypher, progress)
        try:
            bound = bind_parameters(cypher, params)
            self._check_connection()
            run.sending()
            result, wire_columns = self._native.query_with_wire_columns(bound, run.native_progress)
            dictionary = cast(QueryResult, ResultDictionary(result, wire_columns))
            run.finish(longest_column(dictionary))
        except BaseException as error:
            run.fail(error)
            raise
        return dictionary

    def stream(self, cypher: str, params: Parameters | None = None, *,
               progress: ProgressOption = None) -> ResultStream:
        """Runs one query whose result is read batch by batch as Arrow data (see ``ResultStream``);
        ``progress`` as for ``query``, for the batches read by iterating or ``read_all()``."""
        return self._start_stream("stream", cypher, params, progress, whole_result=False)

    def query_arrow(self, cypher: str, params: Parameters | None = None, *,
                    progress: ProgressOption = None) -> "pyarrow.Table":
        """Runs one query; returns a ``pyarrow.Table`` of all its batches (``progress`` as for ``query``).

        The schema metadata holds the server's time as b"time". A constant column holds, in every
        row, the first value the server sent for it (as in ``query``), and ``max_result_bytes``
        bounds all batches together.
        """
        return self._read_table("query_arrow", cypher, params, progress)

    def query_df(self, cypher: str, params: Parameters | None = None, *,
                 progress: ProgressOption = None) -> "pandas.DataFrame":
        """Runs one query; returns a ``pandas.DataFrame`` of ``query_arrow``'s table.

        Nullable numbers and bools become pandas' nullable dtypes; ``attrs`` holds "dtypes" and "time".
        """
        return table_to_pandas(self._read_table("query_df", cypher, params, progress))

    def query_polars(self, cypher: str, params: Parameters | None = None, *,
                     progress: ProgressOption = None) -> "polars.DataFrame":
        """Runs one query; returns a ``polars.DataFrame`` of ``query_arrow``'s table."""
        return table_to_polars(self._read_table("query_polars", cypher, params, progress))

    def _read_table(self, call: str, cypher: str, params: Parameters | None, progress: ProgressOption) -> "pyarrow.Table":
        with self._start_stream(call, cypher, params, progress, whole_result=True) as result:
            table = result.read_all()
        return table.replace_schema_metadata({"time": repr(result.time)})

    def _whole_result_stream(self, cypher: str, params: Parameters | None) -> ResultStream:
        """A stream whose batches form one result, as ``query_arrow`` reads it (constants and
        ``max_result_bytes``); a partition's read on a cluster's worker yields them as they arrive."""
        return self._start_stream("partition", cypher, params, None, whole_result=True)

    def _start_stream(self, call: str, cypher: str, params: Parameters | None, progress: ProgressOption,
                      whole_result: bool) -> ResultStream:
        run = QueryRun(self, self._native, call, cypher, progress)
        try:
            bound = bind_parameters(cypher, params)
            self._check_connection()
            run.sending()
            native = self._native.result_stream(bound, whole_result=whole_result)
        except BaseException as error:
            run.fail(error)
            raise
        run.started()
        return ResultStream(native, run)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return describe_repr("korvelproto.Client", self)

    def _repr_html_(self) -> str:
        """The table Jupyter shows: server, graph, commit, change, TLS and state (``describe``)."""
        return describe_html("korvelproto.Client", self)

    def __reduce__(self) -> Any:
        # A connection cannot travel to another process; its settings can.
        raise TypeError("a korvelproto.Client cannot be pickled: send client.settings (a ConnectionSettings) "
                        "and call settings.connect() where it arrives")

    def _check_connection(self) -> None:
        """Before a request: refuses a client without a connection, then readies the credentials."""
        if not self.connected and not self._native.reconnects_at_next_query():
            raise KorvelConnectionError(f"Not connected to {self.host}:{self.port}: call connect() first")
        self._credentials.before_request(self.host, self.tls)


def connect(host: str, port: int | str, graph: str | None = None, commit: str | int | None = None,
            change: int | None = None, connect_timeout: float | None = None,
            timeout: float | None = None, max_result_bytes: int | None = None,
            reuse_bytes: int | None = None, auth: tuple[str, str] | None = None, token: str | None = None,
            token_provider: Callable[[], str] | None = None, headers: Mapping[str, str] | None = None, *,
            tls: bool = False, tls_verify: bool = True, tls_ca_file: "str | os.PathLike[str] | None" = None,
            tls_cert_file: "str | os.PathLike[str] | None" = None, tls_key_file: "str | os.PathLike[str] | None" = None,
            tls_server_name: str | None = None) -> Client:
    """Opens a connection to the server at ``host`` and ``port`` (int or text); see ``Client``
    (and ``TlsSettings`` for ``tls`` and the settings after it)."""
    return Client(host, port, graph=graph, commit=commit, change=change, connect_timeout=connect_timeout,
                  timeout=timeout, max_result_bytes=max_result_bytes, reuse_bytes=reuse_bytes, auth=auth,
                  token=token, token_provider=token_provider, headers=headers, tls=tls, tls_verify=tls_verify,
                  tls_ca_file=tls_ca_file, tls_cert_file=tls_cert_file, tls_key_file=tls_key_file,
                  tls_server_name=tls_server_name).connect()


def _byte_count(name: str, value: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int or None, not bool")
    value = operator.index(value)
    if value < 0:
        raise InvalidSettingError(f"{name} must not be negative, not {value}")
    if value > _NONE:
        raise InvalidSettingError(f"{name} must be at most 2**64 - 1")
    return value


def _seconds(seconds: float | None, name: str) -> float | None:
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(seconds).__name__}")
    try:
        return float(seconds)
    except OverflowError:  # an int beyond every float is beyond every limit, which the native check refuses
        return math.inf if seconds > 0 else -math.inf


def _port_text(port: int | str) -> str:
    if isinstance(port, bool) or not isinstance(port, (int, str)):
        raise TypeError(f"port must be an int or text, not {type(port).__name__}")
    return str(port)


def _change_id(change: int) -> int:
    change = operator.index(change)
    if not 0 <= change <= _NONE:
        raise InvalidSettingError(f"change must be between 0 and 2**64 - 1, not {change}")
    return change


def _commit_text(commit: str | int) -> str:
    if isinstance(commit, bool) or not isinstance(commit, (str, int)):
        raise TypeError(f"commit must be hexadecimal text, an int or None, not {type(commit).__name__}")
    if isinstance(commit, int):
        if not 0 <= commit <= _NONE:
            raise InvalidSettingError(f"commit must be between 0 and 2**64 - 1, not {commit}")
        return format(commit, "x")
    return commit

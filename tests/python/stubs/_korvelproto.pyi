"""KorvelDB Binary Protocol Python bindings (nanobind)"""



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

    def query(self, cypher: str) -> dict: ...

    def reconnects_at_next_query(self) -> bool: ...

    def remote_address(self) -> str: ...

    def remote_port(self) -> str: ...

    def graph_name(self) -> str: ...

    def change_id(self) -> int: ...

    def commit_hash(self) -> int: ...

WIRE_COLUMNS: tuple = ...

class KorvelError(RuntimeError):
    """
    Any failure reported by the client; str(error) is the client's text. Raised as this class itself for a bad argument or setting.
    """

class KorvelConnectionError(KorvelError):
    """
    The server could not be reached, or the connection failed while a query was under way.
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

class InternalError(KorvelError):
    """
    A broken internal invariant of the client: a failed check, named with its source.
    """

QUERY_STATUS_NAMES: tuple[str, ...]

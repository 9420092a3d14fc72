"""The KorvelProtoClient class: its methods, argument conversion and connection handling."""

import socket
import time

import pytest

import _korvelproto
from _korvelproto import KorvelProtoClient

METHODS = [
    ("__init__", "(self, host: str, port: str) -> None"),
    ("connect", "(self) -> None"),
    ("disconnect", "(self) -> None"),
    ("is_connected", "(self) -> bool"),
    ("set_remote_address", "(self, address: str) -> None"),
    ("set_remote_port", "(self, port: str) -> None"),
    ("set_graph_name", "(self, name: str) -> None"),
    ("set_change_id", "(self, change_id: int) -> None"),
    ("clear_change_id", "(self) -> None"),
    ("set_commit_hash", "(self, commit_hash: str) -> None"),
    ("clear_commit_hash", "(self) -> None"),
    ("query", "(self, cypher: str, progress: object | None = None) -> dict"),
    ("reconnects_at_next_query", "(self) -> bool"),
    ("remote_address", "(self) -> str"),
    ("remote_port", "(self) -> str"),
    ("graph_name", "(self) -> str"),
    ("change_id", "(self) -> int"),
    ("commit_hash", "(self) -> int"),
]


def test_module_holds_the_client_the_wire_column_table_the_errors_the_status_names_and_the_result_stream():
    public = [name for name in vars(_korvelproto) if not name.startswith("__")]
    error_classes = [name for name, _, _, _ in _korvelproto.ERROR_KINDS]
    assert error_classes == ["KorvelError", "InvalidSettingError", "ParameterError", "KorvelConnectionError",
                             "TlsError", "QueryTimeoutError", "PoolTimeoutError", "AuthenticationError", "QueryCancelledError",
                             "ProtocolError", "QueryError",
                             "ResultTooLargeError", "FatalError"]
    assert public == ["KorvelProtoClient", "WIRE_COLUMNS", *error_classes, "ERROR_KINDS", "QUERY_STATUS_NAMES",
                      "ResultStream", "PartitionedRead", "bind_parameters", "live_arrow_arrays", "live_arrow_schemas",
                      "arrow_schema"]
    for name in ["KorvelProtoClient", *error_classes, "ResultStream", "PartitionedRead", "live_arrow_arrays",
                 "live_arrow_schemas", "arrow_schema"]:
        assert getattr(_korvelproto, name).__module__ == "_korvelproto"


def test_methods_are_registered_in_order_with_their_signatures_and_no_docstring():
    registered = [name for name in vars(KorvelProtoClient) if name in dict(METHODS)]
    assert registered == [name for name, _ in METHODS]
    for name, signature in METHODS:
        assert getattr(KorvelProtoClient, name).__doc__ == name + signature


def unused_port() -> str:
    """A port on 127.0.0.1 that nothing listens on (bound, never listening, so never reused meanwhile)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    unused_port.keep.append(sock)
    return str(sock.getsockname()[1])


unused_port.keep = []


def accepted_count_reaches(server, count: int, timeout: float = 10.0) -> bool:
    """Whether the server process has accepted `count` connections within `timeout` seconds.

    connect() returns once the kernel has completed the handshake; the server's accept may come later.
    """
    deadline = time.monotonic() + timeout
    while server.connections() < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return server.connections() == count


def test_connect_disconnect_and_reconnect_to_a_new_address(server):
    client = KorvelProtoClient(server.host, server.port_text)
    assert not client.is_connected()
    client.connect()
    assert client.is_connected()
    client.disconnect()
    assert not client.is_connected()
    client.disconnect()
    assert not client.is_connected()

    with socket.create_server(("127.0.0.1", 0)) as other:
        client.connect()
        assert accepted_count_reaches(server, 2)
        client.set_remote_address("localhost")
        client.set_remote_port(str(other.getsockname()[1]))
        assert client.is_connected()  # the open connection is kept until the next connect
        client.connect()
        accepted, _ = other.accept()
        with accepted:
            assert client.is_connected()
            # The first connection to the reference server was closed by the second connect.
            assert server.connections() == 2


def test_connect_to_a_refused_port_names_host_and_port():
    port = unused_port()
    client = KorvelProtoClient("127.0.0.1", port)
    with pytest.raises(RuntimeError) as raised:
        client.connect()
    assert type(raised.value) is _korvelproto.KorvelConnectionError
    assert str(raised.value) == f"Failed to connect to 127.0.0.1:{port}: Connection refused"
    assert not client.is_connected()


def test_connect_to_an_unresolvable_host():
    client = KorvelProtoClient("host.invalid", "80")
    with pytest.raises(RuntimeError, match="^Failed to resolve remote address host.invalid: .+"):
        client.connect()
    assert not client.is_connected()


def test_a_failed_connect_closes_the_open_connection(server):
    client = KorvelProtoClient(server.host, server.port_text)
    client.connect()
    client.set_remote_port(unused_port())
    with pytest.raises(RuntimeError, match="^Failed to connect to 127.0.0.1:"):
        client.connect()
    assert not client.is_connected()


def client():
    return KorvelProtoClient("127.0.0.1", "1")


@pytest.mark.parametrize("call", [
    lambda: KorvelProtoClient(),
    lambda: KorvelProtoClient("127.0.0.1"),
    lambda: KorvelProtoClient("127.0.0.1", 7687),
    lambda: KorvelProtoClient(b"127.0.0.1", "7687"),
    lambda: KorvelProtoClient(None, "7687"),
    lambda: KorvelProtoClient("\ud800", "7687"),
    lambda: KorvelProtoClient(host="127.0.0.1", port="1", extra=1),
    lambda: KorvelProtoClient(hostname="127.0.0.1", port="1"),
    lambda: client().connect(1),
    lambda: client().is_connected(True),
    lambda: client().set_remote_address(1),
    lambda: client().set_remote_port(7687),
    lambda: client().set_remote_port(port=7687),
    lambda: client().set_graph_name(b"g"),
    lambda: client().set_graph_name(),
    lambda: client().set_commit_hash(0xff),
    lambda: client().set_commit_hash(None),
    lambda: client().query(b"RETURN 1"),
    lambda: client().query(cypher=None),
    lambda: client().set_change_id(1.0),
    lambda: client().set_change_id(2.5),
    lambda: client().set_change_id(-1),
    lambda: client().set_change_id(2**64),
    lambda: client().set_change_id("-1"),
    lambda: client().set_change_id("1.5"),
    lambda: client().set_change_id("twelve"),
    lambda: client().set_change_id(None),
    lambda: client().set_change_id(change=1),
])
def test_argument_mismatches_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_keyword_calls_are_accepted(server):
    client = KorvelProtoClient(host=server.host, port=server.port_text)
    client.set_remote_address(address=server.host)
    client.set_remote_port(port=server.port_text)
    client.set_graph_name(name="g")
    client.set_change_id(change_id=5)
    client.set_commit_hash(commit_hash="ab")
    client.connect()
    assert client.is_connected()


def test_an_invalid_commit_hash_raises_the_invalid_setting_class_a_runtime_error():
    with pytest.raises(RuntimeError) as raised:
        client().set_commit_hash("xyz")
    assert type(raised.value) is _korvelproto.InvalidSettingError
    assert str(raised.value) == "Invalid commit hash: Invalid hash value"


NONE = 2**64 - 1


def test_settings_read_back_as_the_client_stores_them():
    settings = KorvelProtoClient("host.example", "8080")

    def stored():
        return (settings.remote_address(), settings.remote_port(), settings.graph_name(), settings.commit_hash(),
                settings.change_id())

    assert stored() == ("host.example", "8080", "default", NONE, NONE)
    settings.set_remote_address("127.0.0.1")
    settings.set_remote_port("1")
    settings.set_graph_name("social")
    settings.set_commit_hash("00Ab")
    settings.set_change_id(7)
    assert stored() == ("127.0.0.1", "1", "social", 0xAB, 7)
    with pytest.raises(_korvelproto.KorvelError):
        settings.set_commit_hash("xyz")
    assert stored() == ("127.0.0.1", "1", "social", 0xAB, 7)
    settings.set_commit_hash("head")
    settings.clear_change_id()
    assert stored() == ("127.0.0.1", "1", "social", NONE, NONE)
    assert not settings.reconnects_at_next_query()

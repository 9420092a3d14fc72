"""Typed errors of korvelproto: the mapping from the native module's texts, and raising them end to end."""

import socket

import pytest

import korvelproto
from korvelproto import KorvelConnectionError, KorvelError, ProtocolError, QueryError
from korvelproto.errors import STATUS_CODES, error_from_message, translated_errors
from korvelproto.testing import Column, Kind, Status, TypeCode, error_response, result_response

CONNECTION_TEXTS = [
    "Failed to resolve remote address: Name or service not known",
    "Failed to connect to 127.0.0.1:1: Connection refused",
    "Failed to send HTTP request: Bad file descriptor",
    "sendmsg returned 0",
    "Connection closed during HTTP read",
    "Failed to read HTTP response: Connection reset by peer",
    "Connection closed mid-response",
    "Failed to read response body: Connection reset by peer",
    "Connection closed mid-chunk",
    "readv failed: Connection reset by peer",
]

PROTOCOL_TEXTS = [
    "HTTP scratch buffer full",
    "HTTP response headers exceed scratch capacity",
    "Malformed HTTP response status line",
    "Malformed HTTP status code",
    "Server returned HTTP 404",
    "Malformed chunk size line: expected CRLF after hex digits",
    "Invalid character in chunk size line",
    "Server proto payload exceeds client inbuf capacity",
    "Expected CRLF between chunks",
    "Unexpected proto packet after END/ERROR",
    "Proto header dataLen does not match chunk payload size",
    "Invalid message type received",
    "Invalid END packet payload size",
    "Invalid ERROR packet payload size",
    "Protocol error from server: no such endpoint",
    "KorvelProtoInBuf: read past end of received data",
    "Unsupported incoming column type",
    "Unsupported incoming column kind",
    "Unsupported internal kind for type:Constant",
    "Unsupported column kind",
    "Unsupported type for Optional Vector",
    "Entity List Entry can't be broken up across packet/buffer boundaries",
    "Can not check result for column of kind 270",
    "dataframeToNumpy: unhandled column kind: db::ColumnConst<std::optional<long int> >",
    "Internal Error: The assertion 'chunkSize >= ProtoHeader::wireSize()' failed at "
    "net/korvel_proto_client/KorvelClient.cpp:120\nChunk smaller than ProtoHeader\n",
]

OTHER_TEXTS = [
    "Invalid commit hash: Too large hash value",
    "Invalid graph name: it must not contain blanks, control characters, '&' or '#'",
    "Invalid remote address: it must not contain control characters",
    "OK: not a failure",
    "UNKNOWN_THING: text",
    "Something went wrong in Korvel, stopping here",
]


@pytest.mark.parametrize("status", [name for name, code in STATUS_CODES.items() if code])
@pytest.mark.parametrize("server_text", ["bad token at 1:7", "", "two: colons: here\nand a line"])
def test_status_texts_give_query_errors_with_name_code_and_server_text(status, server_text):
    message = f"{status}: {server_text}"
    error = error_from_message(message)
    assert type(error) is QueryError
    assert (str(error), error.status, error.code, error.server_message) == (
        message, status, STATUS_CODES[status], server_text)


def test_unnamed_status_gives_query_error_with_its_code():
    error = error_from_message("UNKNOWN_STATUS(200): newer failure")
    assert type(error) is QueryError
    assert (error.status, error.code, error.server_message) == ("UNKNOWN_STATUS", 200, "newer failure")


@pytest.mark.parametrize("expected, texts", [
    (KorvelConnectionError, CONNECTION_TEXTS),
    (ProtocolError, PROTOCOL_TEXTS),
    (KorvelError, OTHER_TEXTS),
])
def test_module_texts_map_to_their_error_class_keeping_the_text(expected, texts):
    for text in texts:
        error = error_from_message(text)
        assert (type(error), str(error)) == (expected, text)


def test_status_table_is_the_servers():
    assert STATUS_CODES == {status.name: int(status) for status in Status}


def test_every_error_is_a_runtime_error():
    for cls in (KorvelError, QueryError, KorvelConnectionError, ProtocolError):
        assert issubclass(cls, RuntimeError)
    for cls in (QueryError, KorvelConnectionError, ProtocolError):
        assert issubclass(cls, KorvelError)


def test_translation_touches_only_plain_runtime_errors():
    class Custom(RuntimeError):
        pass

    for raised in (Custom("Connection closed mid-chunk"), ValueError("Connection closed mid-chunk")):
        with pytest.raises(type(raised)) as caught:
            with translated_errors():
                raise raised
        assert caught.value is raised
    with pytest.raises(KorvelConnectionError, match="^Connection closed mid-chunk$"):
        with translated_errors():
            raise RuntimeError("Connection closed mid-chunk")


# End to end: the wrapper raises the typed errors from real module failures.

def _closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_unreachable_server_raises_connection_error_caught_as_runtime_error():
    port = _closed_port()
    with pytest.raises(RuntimeError) as caught:
        korvelproto.connect("127.0.0.1", port)
    assert type(caught.value) is KorvelConnectionError
    assert str(caught.value).startswith(f"Failed to connect to 127.0.0.1:{port}: ")


def test_unresolvable_host_raises_connection_error():
    with pytest.raises(KorvelConnectionError, match="^Failed to resolve remote address: "):
        korvelproto.connect("no-such-host.invalid", 80)


def test_invalid_commit_hash_raises_the_base_error():
    with pytest.raises(KorvelError) as caught:
        korvelproto.Client("127.0.0.1", 1, commit="xyz")
    assert (type(caught.value), str(caught.value)) == (KorvelError, "Invalid commit hash: Invalid hash value")


@pytest.mark.parametrize("status", [status for status in Status if status != Status.OK])
def test_server_status_raises_query_error(server, status):
    server.add_result("q", error_response(status, f"text of {status.name}"))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(QueryError) as caught:
            client.query("q")
    error = caught.value
    assert (str(error), error.status, error.code, error.server_message) == (
        f"{status.name}: text of {status.name}", status.name, int(status), f"text of {status.name}")


def test_malformed_response_raises_protocol_error(server):
    server.add_result("q", b"HTTP/1.1 503 Busy\r\n\r\n")
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(ProtocolError, match="^Server returned HTTP 503$"):
            client.query("q")


def test_connection_closed_mid_response_raises_connection_error(server):
    response = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, list(range(100)))]])
    server.add_result("q", response, close_after=len(response) // 2)
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(KorvelConnectionError, match="^Connection closed mid-chunk$"):
            client.query("q")


def test_identifier_list_column_raises_protocol_error(server):
    server.add_result("q", result_response([[Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[1, 2]])]]))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(ProtocolError, match="^Can not check result for column of kind 270$"):
            client.query("q")

"""Every family of failure, provoked through a real server or socket, raises its class from the native
module and from korvelproto.Client with the same text, and gives the command line its exit code."""

import re
import socket
import struct
from dataclasses import dataclass, field

import pytest

from _korvelproto import KorvelProtoClient
from korvelproto import (AuthenticationError, FatalError, InvalidSettingError, KorvelConnectionError, ProtocolError,
                         QueryError, ResultTooLargeError, connect)
from korvelproto.cli import main
from korvelproto.testing import (Column, Kind, MessageType, Packet, Reply, Status, TypeCode, error_response,
                                 http_response, protocol_error_response, result_response, schema_payload)

LONGS = schema_payload([Column("n", TypeCode.LONG, Kind.VECTOR)])
EMBEDDINGS = schema_payload([Column("e", TypeCode.EMBEDDING, Kind.VECTOR)])
WHOLE = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, list(range(100)))]])


@dataclass
class Case:
    """A failure, its class and text ("{port}" is the port tried, "<line>" a source line) and exit code."""

    name: str
    error: type
    message: str
    exit_code: int
    reply: bytes | Reply | None = None  # the server's answer to the query
    graph: str | None = None
    commit: str | None = None
    refused: bool = False  # connects to a port that refuses
    max_result_bytes: int | None = None
    attributes: dict = field(default_factory=dict)
    # Read through the Arrow path (as the command line reads), where it differs from `query`: the
    # text of its failure, or that it reads the result.
    arrow_message: str | None = None
    arrow_reads: bool = False


CASES = [
    Case("refused connection", KorvelConnectionError, "Failed to connect to 127.0.0.1:{port}: Connection refused", 3,
         refused=True),
    Case("connection closed mid-chunk", KorvelConnectionError, "Connection closed mid-chunk", 3,
         reply=Reply(WHOLE, close_after=len(WHOLE) // 2)),
    Case("invalid commit hash", InvalidSettingError, "Invalid commit hash: Invalid hash value", 2, commit="xyz"),
    Case("graph name with a blank", InvalidSettingError,
         "Invalid graph name: it must not contain blanks, control characters, '&' or '#'", 2, graph="a b"),
    Case("server rejection", QueryError, "PARSE_ERROR: bad token", 1,
         reply=error_response(Status.PARSE_ERROR, "bad token"),
         attributes={"status": "PARSE_ERROR", "code": 2, "server_message": "bad token"}),
    Case("status without a name", QueryError, "UNKNOWN_STATUS(200): newer", 1, reply=error_response(200, "newer"),
         attributes={"status": "UNKNOWN_STATUS", "code": 200, "server_message": "newer"}),
    Case("HTTP status", ProtocolError, "Server returned HTTP 500", 4,
         reply=http_response([], head=b"HTTP/1.1 500 Internal Server Error\r\n\r\n")),
    Case("HTTP 401", AuthenticationError, "Server returned HTTP 401 Unauthorized", 6,
         reply=http_response([], head=b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n")),
    Case("HTTP 403 with a reason phrase of other bytes", AuthenticationError,
         "Server returned HTTP 403 Forbidden \\xc3\\xa4\\x01", 6,
         reply=http_response([], head="HTTP/1.1 403 Forbidden ä\x01\r\n\r\n".encode())),
    Case("PROTOCOL_ERROR packet", ProtocolError, "Protocol error from server: boom", 4,
         reply=protocol_error_response("boom")),
    Case("value cut by a packet boundary", ProtocolError, "Framing error in column 0: value cut by a packet boundary",
         4, reply=http_response([Packet(MessageType.SCHEMA, LONGS),
                                 Packet(MessageType.DATA, struct.pack("<Iq", 2, 1) + b"abc")])),
    Case("embedding length", ProtocolError, "Embedding byte length 6 in column 0 is not a multiple of 4", 4,
         reply=http_response([Packet(MessageType.SCHEMA, EMBEDDINGS),
                              Packet(MessageType.DATA, struct.pack("<II", 1, 6) + b"123456")])),
    Case("batch ended early", ProtocolError, "Batch ended before column 0 was complete", 4,
         reply=http_response([Packet(MessageType.SCHEMA, LONGS), Packet(MessageType.DATA, struct.pack("<Iq", 2, 1)),
                              Packet(MessageType.BATCH_END)])),
    Case("second schema", ProtocolError, "Unexpected second SCHEMA packet: the result has its columns already", 4,
         reply=http_response([Packet(MessageType.SCHEMA, LONGS), Packet(MessageType.SCHEMA, LONGS)])),
    Case("value type without a name", ProtocolError, "dataframeToNumpy: value type 7 has no name", 4,
         reply=result_response([[Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR, [1, 7])]]),
         arrow_message="Value type 7 has no name"),
    Case("identifier lists", ProtocolError, "Can not check result for column of kind 270", 4,
         reply=result_response([[Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[1, 2]])]]), arrow_reads=True),
    Case("result larger than max_result_bytes", ResultTooLargeError,
         "The result needs more memory than max_result_bytes allows: at least 2408 bytes, limit 1000", 5,
         reply=WHOLE, max_result_bytes=1000),
    Case("assertion reached by a chunk too small for a packet header", FatalError,
         "Internal Error: The assertion 'chunkSize >= ProtoHeader::wireSize()' failed at "
         "net/korvel_proto_client/ResponseDecoder.cpp:<line>\nChunk smaller than ProtoHeader\n", 4,
         reply=http_response([b"abc"])),
]


@pytest.fixture
def refusing_port():
    """A port on 127.0.0.1 that refuses connections: bound for the whole test, never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


def prepared(server, refusing_port: int, case: Case) -> int:
    """Scripts the server's answer; returns the port the case connects to."""
    if case.reply is not None:
        server.script([case.reply])
    return refusing_port if case.refused else server.port


def text_of(error: BaseException) -> str:
    return re.sub(r"\.cpp:[0-9]+\n", ".cpp:<line>\n", str(error))


def check(error: BaseException, case: Case, port: int) -> None:
    assert type(error) is case.error
    assert text_of(error) == case.message.format(port=port)
    assert {name: getattr(error, name) for name in case.attributes} == case.attributes


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_native_module_raises_the_class_of_the_failure(server, refusing_port, case):
    port = prepared(server, refusing_port, case)
    client = KorvelProtoClient(server.host, str(port))
    with pytest.raises(RuntimeError) as caught:
        if case.graph is not None:
            client.set_graph_name(case.graph)
        if case.commit is not None:
            client.set_commit_hash(case.commit)
        client.set_max_result_bytes(case.max_result_bytes)
        client.connect()
        client.query("q")
    check(caught.value, case, port)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_package_client_raises_the_class_of_the_failure(server, refusing_port, case):
    port = prepared(server, refusing_port, case)
    with pytest.raises(RuntimeError) as caught:
        with connect(server.host, port, graph=case.graph, commit=case.commit,
                     max_result_bytes=case.max_result_bytes) as client:
            client.query("q")
    check(caught.value, case, port)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_command_line_exits_with_the_code_of_the_class(server, refusing_port, capsys, case):
    port = prepared(server, refusing_port, case)
    settings = [*(["--graph", case.graph] if case.graph else []), *(["--commit", case.commit] if case.commit else []),
                *(["--max-result-bytes", str(case.max_result_bytes)] if case.max_result_bytes is not None else [])]
    exit_code = main(["--host", server.host, "--port", str(port), *settings, "q"])
    out, err = capsys.readouterr()
    if case.arrow_reads:
        assert (exit_code, err) == (0, "") and out.endswith(" server time 0)\n")
        return
    message = case.arrow_message or case.message
    one_line = " ".join(line for line in message.format(port=port).splitlines() if line)
    assert (exit_code, out) == (case.exit_code, "")
    assert re.sub(r"\.cpp:[0-9]+ ", ".cpp:<line> ", err) == f"korvelproto: {one_line}\n"

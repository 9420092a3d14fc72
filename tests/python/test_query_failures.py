"""Failed queries: server status codes, broken responses, and native errors as their error classes."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from expected_values import assert_same
from _korvelproto import KorvelConnectionError, KorvelProtoClient, ProtocolError, QueryError
from korvelproto.testing import (OK_HEAD, Column, Kind, MessageType, Packet, Reply, Status, TypeCode, data_payloads,
                                 end_packet, error_packet, error_response, http_response, protocol_error_packet,
                                 protocol_error_response, result_response, schema_payload)

NAMED_STATUSES = [(status.value, status.name) for status in Status if status != Status.OK]


@pytest.mark.parametrize("status, name", NAMED_STATUSES)
def test_a_named_status_raises_with_the_server_text(server, client, status, name):
    server.set_default(error_response(status, "bad token"))
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert type(raised.value) is QueryError
    assert str(raised.value) == f"{name}: bad token"
    assert (raised.value.status, raised.value.code, raised.value.server_message) == (name, status, "bad token")


@pytest.mark.parametrize("status, text, message", [
    (2, "", "PARSE_ERROR: "),
    (9, "newer failure", "UNKNOWN_STATUS(9): newer failure"),
    (255, "", "UNKNOWN_STATUS(255): "),
])
def test_empty_texts_and_codes_without_a_name(server, client, status, text, message):
    server.set_default(error_response(status, text))
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert str(raised.value) == message


@pytest.mark.parametrize("text, shown", [
    (b"bad \xff\xfe bytes", "bad \ufffd\ufffd bytes"),
    (b"cut \xe2\x82", "cut \ufffd"),
    (b"before\x00after", "before\x00after"),
])
def test_a_server_text_that_is_not_utf8_or_holds_a_nul_keeps_the_status_and_every_character(server, client, text,
                                                                                             shown):
    server.script([error_response(Status.EXEC_ERROR, text), protocol_error_response(text)])
    with pytest.raises(QueryError) as rejected:
        client.query("q")
    assert (str(rejected.value), rejected.value.status, rejected.value.code, rejected.value.server_message) == (
        "EXEC_ERROR: " + shown, "EXEC_ERROR", 5, shown)
    with pytest.raises(ProtocolError) as broken:
        client.query("q")
    assert str(broken.value) == "Protocol error from server: " + shown


def test_a_rejected_query_leaves_the_connection_usable(server, client):
    server.script([error_response(Status.GRAPH_NOT_FOUND, "no graph"),
                   result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]])])
    with pytest.raises(RuntimeError, match="^GRAPH_NOT_FOUND: no graph$"):
        client.query("q")
    assert client.is_connected()
    assert_same(client.query("q")["data"], {"n": np.array([1], dtype=np.int64)})


def batches_then(last):
    columns = [Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])]
    return http_response([Packet(MessageType.SCHEMA, schema_payload(columns)),
                          *[Packet(MessageType.DATA, payload) for payload in data_payloads(columns)],
                          Packet(MessageType.BATCH_END), last])


def test_status_zero_returns_the_rows_delivered_before_it(server, client):
    server.set_default(batches_then(error_packet(0, "ignored")))
    assert_same(client.query("q"), {"data": {"n": np.array([1, 2], dtype=np.int64)}, "dtypes": {"n": "Int64"},
                                    "time": 0.0})


def test_a_failure_status_discards_the_rows_delivered_before_it(server, client):
    server.set_default(batches_then(error_packet(Status.EXEC_ERROR, "late")))
    with pytest.raises(RuntimeError, match="^EXEC_ERROR: late$"):
        client.query("q")


def chunk_of(data: bytes) -> bytes:
    return b"%08x\r\n" % len(data) + data


HEAD_LEN = len(OK_HEAD)
END_CHUNK = chunk_of(end_packet(1.0).encode()) + b"\r\n"

# (response or Reply, exact message, error class): every one of them leaves the connection closed.
BROKEN_RESPONSES = [
    (http_response([end_packet(), end_packet()]), "Unexpected proto packet after END/ERROR", ProtocolError),
    (http_response([error_packet(2, "x"), end_packet()]), "Unexpected proto packet after END/ERROR", ProtocolError),
    (http_response([struct.pack("<BI", MessageType.END, 10) + b"x" * 9]),
     "Proto header dataLen does not match chunk payload size", ProtocolError),
    (http_response([Packet(6)]), "Invalid message type received", ProtocolError),
    (http_response([Packet(MessageType.END, b"abc")]), "Invalid END packet payload size", ProtocolError),
    (http_response([Packet(MessageType.ERROR)]), "Invalid ERROR packet payload size", ProtocolError),
    (http_response([protocol_error_packet("boom")]), "Protocol error from server: boom", ProtocolError),
    (http_response([end_packet()], head=b"HTTP/1.1 500 Internal Server Error\r\n\r\n"), "Server returned HTTP 500",
     ProtocolError),
    (http_response([end_packet()], head=b"HTTP/1.1\r\n\r\n"), "Malformed HTTP response status line", ProtocolError),
    (b"HTTP/1.1 200 OK\r\nX: " + b"y" * 2000, "HTTP response headers exceed scratch capacity", ProtocolError),
    (Reply(OK_HEAD + END_CHUNK, close_after=5), "Connection closed during HTTP read", KorvelConnectionError),
    (Reply(OK_HEAD + END_CHUNK, close_after=HEAD_LEN + 4), "Connection closed mid-response", KorvelConnectionError),
    (Reply(OK_HEAD + END_CHUNK, close_after=HEAD_LEN + 13), "Connection closed mid-chunk", KorvelConnectionError),
    (OK_HEAD + chunk_of(end_packet().encode()) + b"XY", "Expected CRLF between chunks", ProtocolError),
    (OK_HEAD + b"0000000g\r\n", "Invalid character in chunk size line", ProtocolError),
    (OK_HEAD + b"00000009XY", "Malformed chunk size line: expected CRLF after hex digits", ProtocolError),
    (OK_HEAD + b"%08x\r\n" % (5 + (1 << 20) + 1), "Server proto payload exceeds client inbuf capacity",
     ProtocolError),
    (http_response([Packet(MessageType.SCHEMA, schema_payload([Column("c", 9, Kind.VECTOR)]))]),
     "Unsupported incoming column type", ProtocolError),
    (http_response([Packet(MessageType.SCHEMA, schema_payload([Column("c", TypeCode.CUSTOM_BOOL, 4)]))]),
     "Unsupported incoming column kind", ProtocolError),
    (http_response([Packet(MessageType.SCHEMA, schema_payload([Column("c", TypeCode.ID1, Kind.CONSTANT)]))]),
     "Unsupported internal kind for type:Constant", ProtocolError),
    (http_response([Packet(MessageType.SCHEMA, schema_payload([Column("c", TypeCode.PROPERTY_NULL,
                                                                       Kind.VECTOR)]))]),
     "Unsupported internal kind for type:Vector", ProtocolError),
    (http_response([Packet(MessageType.SCHEMA, struct.pack("<I", 2))]),
     "KorvelProtoInBuf: read past end of received data", ProtocolError),
]


@pytest.mark.parametrize("response, message, error", BROKEN_RESPONSES, ids=[m for _, m, _ in BROKEN_RESPONSES])
def test_a_broken_response_raises_its_text_and_closes_the_connection(server, client, response, message, error):
    server.script([response])
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert not client.is_connected()
    # A new connection carries the next query.
    server.set_default(result_response([]))
    client.connect()
    assert client.query("q") == {"data": {}, "dtypes": {}, "time": 0.0}


def test_a_query_without_a_connection_fails_to_send(server):
    never_connected = KorvelProtoClient(server.host, server.port_text)
    with pytest.raises(RuntimeError) as raised:
        never_connected.query("q")
    assert str(raised.value) == "Failed to send HTTP request: Bad file descriptor"
    # There was no connection to come back to.
    assert not never_connected.reconnects_at_next_query()


ROWS = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]])


@pytest.mark.parametrize("failing", [
    Reply(ROWS, close_after=len(ROWS) - 3),
    protocol_error_response("boom"),
    result_response([[Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR, [7])]]),  # fails after the whole response
], ids=["connection", "protocol", "conversion"])
def test_after_a_failure_the_next_query_reconnects_by_itself(server, client, failing):
    server.script([failing, ROWS, ROWS])
    with pytest.raises(RuntimeError):
        client.query("q")
    assert not client.is_connected() and client.reconnects_at_next_query()
    # The failed query was answered, so the server has accepted every connection so far.
    accepted = server.connections()
    assert_same(client.query("q")["data"], {"n": np.array([1], dtype=np.int64)})
    assert client.is_connected() and not client.reconnects_at_next_query()
    assert_same(client.query("q")["data"], {"n": np.array([1], dtype=np.int64)})
    assert server.connections() == accepted + 1


def test_disconnecting_after_a_failure_cancels_the_reconnect(server, client):
    server.script([protocol_error_response("boom")])
    with pytest.raises(ProtocolError):
        client.query("q")
    client.disconnect()
    assert not client.reconnects_at_next_query()
    with pytest.raises(KorvelConnectionError, match="^Failed to send HTTP request: Bad file descriptor$"):
        client.query("q")


def test_a_refused_graph_name_sends_nothing_and_keeps_the_connection(server, client):
    client.set_graph_name("a b")
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert str(raised.value) == "Invalid graph name: it must not contain blanks, control characters, '&' or '#'"
    assert client.is_connected() and server.requests() == []


def test_bad_alloc_is_raised_as_runtime_error_not_memory_error(tmp_path):
    # Within a small address space limit the client's packet input buffer (1 MiB) cannot be reserved.
    script = textwrap.dedent("""
        import resource
        import _korvelproto

        with open("/proc/self/status") as status:
            vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (vm_kib + 256) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            _korvelproto.KorvelProtoClient("127.0.0.1", "1")
        except Exception as error:
            print(type(error).__name__, error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    assert (result.stdout, result.returncode) == ("RuntimeError std::bad_alloc\n", 0), result.stderr

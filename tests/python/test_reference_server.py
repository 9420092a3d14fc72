"""Tests of the reference server of korvelproto.testing with a plain socket client on 127.0.0.1."""

import socket

import numpy as np
import pytest

from korvelproto.testing import (Column, Kind, ReferenceServer, Reply, TypeCode, error_response,
                                 protocol_error_response, result_response)

RESPONSE_A = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1, 2, 3])]], time=0.25)
RESPONSE_B = error_response(2, "syntax")


def request(query: bytes, port: int = 8080) -> bytes:
    """A request exactly as the client builds it."""
    return (b"POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
            b"Host: 127.0.0.1:%d\r\n"
            b"Content-type: application/korvel-proto\r\n"
            b"Content-Length: %d\r\n"
            b"Connection: Keep-Alive\r\n"
            b"\r\n" % (port, len(query)) + query)


def receive(sock: socket.socket, size: int) -> bytes:
    """Exactly ``size`` bytes, or fewer when the peer closes first."""
    data = b""
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            break
        data += piece
    return data


def receive_until_closed(sock: socket.socket) -> bytes:
    data = b""
    while piece := sock.recv(65536):
        data += piece
    return data


@pytest.fixture(scope="module")
def server():
    with ReferenceServer() as srv:
        yield srv


@pytest.fixture
def srv(server):
    """The shared server with no replies configured and no requests recorded."""
    server.clear()
    yield server


@pytest.fixture
def conn(srv):
    with socket.create_connection((srv.host, srv.port), timeout=10) as sock:
        yield sock


def test_two_requests_on_one_connection_are_answered_and_recorded_exactly(srv, conn):
    srv.add_result("RETURN a", RESPONSE_A)
    srv.add_result(b"RETURN b", RESPONSE_B)
    conn.sendall(request(b"RETURN a"))
    assert receive(conn, len(RESPONSE_A)) == RESPONSE_A
    # Counted once answered: the server accepts a connection some time after it was made.
    before = srv.connections()
    conn.sendall(request(b"RETURN b"))
    assert receive(conn, len(RESPONSE_B)) == RESPONSE_B
    assert srv.requests() == [request(b"RETURN a"), request(b"RETURN b")]
    assert srv.connections() == before


def test_many_replies_added_at_once_answer_each_its_query_with_its_faults(srv, conn):
    srv.add_results({"RETURN a": RESPONSE_A, b"RETURN b": Reply(RESPONSE_B, close_after=len(RESPONSE_B))})
    conn.sendall(request(b"RETURN a"))
    assert receive(conn, len(RESPONSE_A)) == RESPONSE_A
    conn.sendall(request(b"RETURN b"))
    assert receive_until_closed(conn) == RESPONSE_B


def test_request_arriving_in_pieces_and_pipelined_requests_are_read_by_content_length(srv, conn):
    srv.set_default(RESPONSE_B)
    srv.add_result("", RESPONSE_A)
    first = request(b"MATCH (n) RETURN n")
    for index in range(len(first)):
        conn.sendall(first[index:index + 1])
    conn.sendall(request(b"") + request(b"x"))
    expected = RESPONSE_B + RESPONSE_A + RESPONSE_B
    assert receive(conn, len(expected)) == expected
    assert srv.requests() == [first, request(b""), request(b"x")]


def test_large_query_body_is_recorded_exactly(srv, conn):
    query = bytes(range(256)) * 20_000
    srv.add_result(query, RESPONSE_A)
    conn.sendall(request(query))
    assert receive(conn, len(RESPONSE_A)) == RESPONSE_A
    assert srv.requests() == [request(query)]


def test_unreadable_content_length_closes_the_connection_unanswered(srv, conn):
    srv.set_default(RESPONSE_A)
    conn.sendall(b"POST /query HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc")
    assert receive_until_closed(conn) == b""
    assert srv.requests() == []


def test_script_answers_in_order_before_canned_and_default_replies(srv, conn):
    srv.add_result("q", RESPONSE_A)
    srv.set_default(RESPONSE_B)
    srv.script([b"first", Reply(b"second")])
    answers = []
    for query, size in [(b"q", 5), (b"q", 6), (b"q", len(RESPONSE_A)), (b"other", len(RESPONSE_B))]:
        conn.sendall(request(query))
        answers.append(receive(conn, size))
    assert answers == [b"first", b"second", RESPONSE_A, RESPONSE_B]


def test_unknown_query_gets_a_protocol_error_naming_it(srv, conn):
    conn.sendall(request(b"nobody knows"))
    expected = protocol_error_response(b"no response configured for query: nobody knows")
    assert receive(conn, len(expected)) == expected


def test_new_connections_are_accepted_after_earlier_ones_closed(srv):
    srv.set_default(RESPONSE_A)
    before = srv.connections()
    for _ in range(2):
        with socket.create_connection((srv.host, srv.port), timeout=10) as sock:
            sock.sendall(request(b"q"))
            assert receive(sock, len(RESPONSE_A)) == RESPONSE_A
    assert srv.connections() == before + 2


def test_one_byte_per_write_delivers_the_whole_response_and_keeps_the_connection(srv, conn):
    srv.set_default(RESPONSE_A, one_byte_per_write=True)
    for _ in range(2):
        conn.sendall(request(b"q"))
        assert receive(conn, len(RESPONSE_A)) == RESPONSE_A


def test_close_after_sends_that_many_bytes_then_closes(srv, conn):
    srv.set_default(RESPONSE_A, close_after=40)
    conn.sendall(request(b"q"))
    assert receive_until_closed(conn) == RESPONSE_A[:40]


def test_stall_after_holds_the_rest_until_released(srv, conn):
    srv.set_default(RESPONSE_A, stall_after=30)
    conn.sendall(request(b"q"))
    assert receive(conn, 30) == RESPONSE_A[:30]
    conn.settimeout(0.3)
    with pytest.raises(socket.timeout):
        conn.recv(1)
    conn.settimeout(10)
    srv.release()
    assert receive(conn, len(RESPONSE_A) - 30) == RESPONSE_A[30:]


def test_stall_with_a_time_limit_resumes_by_itself(srv, conn):
    srv.set_default(RESPONSE_A, stall_after=30, stall_seconds=0.2)
    conn.sendall(request(b"q"))
    assert receive(conn, len(RESPONSE_A)) == RESPONSE_A


def test_reset_aborts_the_connection(srv, conn):
    srv.set_default(RESPONSE_A, close_after=0, reset=True)
    conn.sendall(request(b"q"))
    with pytest.raises(ConnectionResetError):
        conn.recv(1)


def test_large_response_arrives_intact(srv, conn):
    values = np.arange(2_000_000, dtype=np.int64)
    response = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, values)]])
    srv.add_result("big", response)
    conn.sendall(request(b"big"))
    assert receive(conn, len(response)) == response


def test_stop_closes_connections_and_refuses_further_use():
    srv = ReferenceServer()
    srv.set_default(RESPONSE_A, stall_after=10)
    with socket.create_connection((srv.host, srv.port), timeout=10) as sock:
        sock.sendall(request(b"q"))
        assert receive(sock, 10) == RESPONSE_A[:10]
        srv.stop()
        assert receive_until_closed(sock) == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((srv.host, srv.port), timeout=10).close()
    with pytest.raises(RuntimeError, match="^reference server is stopped$"):
        srv.requests()
    srv.stop()


def test_address_forms(srv):
    assert (srv.host, srv.port_text) == ("127.0.0.1", str(srv.port))


UNAUTHORIZED = (b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="korvel"\r\n'
                b"Content-Type: text/plain\r\nContent-Length: 16\r\n\r\n401 Unauthorized")
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n403 Forbidden"


def with_authorization(raw: bytes, value: bytes, name: bytes = b"Authorization") -> bytes:
    head, _, body = raw.partition(b"\r\n\r\n")
    return head + b"\r\n" + name + b": " + value + b"\r\n\r\n" + body


def test_require_auth_answers_401_or_403_before_any_reply_and_keeps_the_connection():
    with ReferenceServer(require_auth=["Bearer good"], forbidden_auth=["Bearer bad"]) as checking:
        checking.script([RESPONSE_A])
        with socket.create_connection((checking.host, checking.port), timeout=10) as sock:
            sent = [request(b"RETURN a"), with_authorization(request(b"RETURN a"), b"Bearer other"),
                    with_authorization(request(b"RETURN a"), b"Bearer bad"),
                    with_authorization(request(b"RETURN a"), b"Bearer good", name=b"authorization")]
            for raw, answer in zip(sent, [UNAUTHORIZED, UNAUTHORIZED, FORBIDDEN, RESPONSE_A]):
                sock.sendall(raw)
                assert receive(sock, len(answer)) == answer
        # Refused requests are recorded and leave the scripted reply to the accepted one.
        assert checking.requests() == sent

"""When a connection is used again: after the server closed it while idle, after a response that
said "Connection: close", and in a process forked from the one that connected."""

import os
import threading
import time

import pytest

import korvelproto
from korvelproto import QueryTimeoutError, cli
from korvelproto.testing import OK_HEAD, Column, Kind, TypeCode, http_response, result_packets, end_packet, \
    result_response


def numbers(*values: int) -> bytes:
    return result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(values))]])


def values(client: korvelproto.Client, cypher: str) -> list[int]:
    return client.query(cypher)["data"]["n"].tolist()


@pytest.fixture
def client(server):
    with korvelproto.connect(server.host, server.port) as connected:
        yield connected


def wait_until_every_connection_is_closed(server) -> None:
    """Waits until the server has closed every connection it had accepted when called."""
    accepted = server.connections()
    deadline = time.monotonic() + 30
    while server.closed_connections() < accepted:
        assert time.monotonic() < deadline, "the server did not close the connection"
        time.sleep(0.005)


def test_a_connection_the_server_closed_while_idle_is_replaced_before_sending(server, client):
    response = numbers(1)
    server.set_default(response, close_after=len(response))
    assert values(client, "first") == [1]
    wait_until_every_connection_is_closed(server)
    server.set_default(numbers(2))
    assert values(client, "second") == [2]
    # Each request went out once, the second on a new connection.
    assert [request.endswith(body) for request, body in zip(server.requests(), [b"first", b"second"])] == [True] * 2
    assert len(server.requests()) == 2


def test_a_response_that_says_connection_close_ends_its_connection(server, client):
    head = OK_HEAD.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    assert head != OK_HEAD
    server.set_default(http_response(result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [3])]]) +
                                     [end_packet()], head=head))
    assert values(client, "q") == [3]
    # The server has accepted the client's connection, since it answered on it.
    connections = server.connections()
    for _ in range(2):
        assert not client.connected  # closed by the client after the response, reopened by the next query
        assert values(client, "q") == [3]
    assert server.connections() == connections + 2


def test_a_forked_child_queries_on_a_connection_of_its_own(server, client):
    for n in range(20):
        server.add_result(f"parent {n}", numbers(n))
        server.add_result(f"child {n}", numbers(1000 + n))
    assert values(client, "parent 0") == [0]
    connections = server.connections()
    child = os.fork()
    if child == 0:
        # Any failure is an exit code for the parent to see; the child never returns into pytest.
        try:
            right = all(values(client, f"child {n}") == [1000 + n] for n in range(20))
            os._exit(0 if right else 1)
        except BaseException:
            os._exit(2)
    parent_right = [values(client, f"parent {n}") == [n] for n in range(20)]
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert parent_right == [True] * 20
    # The child connected anew and the parent's connection was never shut down under it.
    assert server.connections() == connections + 1
    assert values(client, "parent 1") == [1]


def test_a_child_forked_while_another_thread_runs_a_query_has_a_usable_client(server, client):
    server.add_result("slow", numbers(7), stall_after=len(OK_HEAD) + 4)
    server.add_result("child", numbers(8))
    answers = []
    running = threading.Thread(target=lambda: answers.append(values(client, "slow")))
    running.start()
    # Once the server has the request, the thread waits for the stalled answer, inside the query.
    deadline = time.monotonic() + 30
    while not server.requests():
        assert time.monotonic() < deadline, "the query did not start"
        time.sleep(0.001)
    assert client._native.query_running()
    child = os.fork()
    if child == 0:
        # Any failure is an exit code for the parent to see; the child never returns into pytest.
        try:
            os._exit(0 if values(client, "child") == [8] and not client._native.query_running() else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    with pytest.raises(korvelproto.KorvelError, match="^query called while another query of this client is running$"):
        client.query("child")
    server.release()
    running.join()
    assert answers == [[7]]
    assert values(client, "child") == [8]


@pytest.mark.parametrize("port, shown", [("99999", "99999"), ("0", "0"), ("abc", "abc"), ("80 ", "80 "),
                                         ("", "")])
def test_a_port_must_be_a_number_from_1_to_65535(port, shown):
    message = f'Invalid remote port "{shown}": it must be a decimal number from 1 to 65535'
    with pytest.raises(korvelproto.KorvelError) as raised:
        korvelproto.Client("127.0.0.1", port)
    assert (type(raised.value), str(raised.value)) == (korvelproto.InvalidSettingError, message)


@pytest.mark.parametrize("arguments, code, text", [
    (["--port", "abc", "RETURN 1"], 2, 'Invalid remote port "abc"'),
    (["--port", "99999", "RETURN 1"], 2, 'Invalid remote port "99999"'),
    (["--port", "8080", "--timeout", "0", "RETURN 1"], 2, "seconds must be positive"),
    (["--port", "8080", "--timeout", "x", "RETURN 1"], 2, "not a number of seconds"),
])
def test_command_line_refuses_bad_ports_and_timeouts(capsys, arguments, code, text):
    assert cli.main(arguments) == code
    assert text in capsys.readouterr().err


def test_command_line_timeout_bounds_the_query(server, capsys):
    server.set_default(numbers(1), stall_after=len(OK_HEAD))
    assert cli.main(["--port", server.port_text, "--timeout", "0.2", "RETURN 1"]) == cli.exit_code(QueryTimeoutError)
    assert capsys.readouterr().err == "korvelproto: Query timed out after 0.2 s\n"

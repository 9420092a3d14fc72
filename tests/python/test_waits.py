"""Waits that never hold the interpreter: other threads run while a query waits, time limits end
silent and endless responses, cancel and Ctrl-C end a query whether it is stalled or receiving, and
a client shared by threads refuses a second call."""

import signal
import socket
import threading
import time

import pytest

import korvelproto
from background_call import BackgroundCall
from korvelproto.testing import OK_HEAD, Column, Kind, MessageType, Packet, TypeCode, end_packet, http_response, \
    result_packets, result_response

STALL_AFTER = len(OK_HEAD) + 4  # inside the first chunk size line


def numbers(*values: int) -> bytes:
    return result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(values))]])


# A result's head and schema, then empty DATA packets for as long as the client reads.
ENDLESS_HEAD = http_response(result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]])[:1], last_chunk=False)
EMPTY_DATA = http_response([Packet(MessageType.DATA, b"")], head=b"", last_chunk=False)


def wait_for(condition, timeout: float = 30.0) -> None:
    """Waits until condition() holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the awaited event did not happen"
        time.sleep(0.005)


@pytest.fixture
def connect(server):
    clients = []

    def make(**settings) -> korvelproto.Client:
        client = korvelproto.connect(server.host, server.port, **settings)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


def test_other_threads_run_while_a_query_waits_for_the_server(server, connect):
    # The stall ends only when this thread releases it: a query that held the interpreter lock
    # while it waits would keep this thread from ever running.
    server.set_default(numbers(7), stall_after=STALL_AFTER)
    worker = BackgroundCall(lambda: connect().query("q"))
    worker.start()
    wait_for(lambda: len(server.requests()) == 1)
    server.release()
    assert worker.outcome()["data"]["n"].tolist() == [7]


def test_queries_of_several_threads_wait_at_the_same_time(server, connect):
    server.set_default(numbers(1, 2), stall_after=STALL_AFTER)
    clients = [connect() for _ in range(8)]
    workers = [BackgroundCall(lambda c=c: c.query("q")) for c in clients]
    for worker in workers:
        worker.start()
    # All eight requests are in while every response is stalled: no query waited for another.
    wait_for(lambda: len(server.requests()) == 8)
    server.release()
    assert [worker.outcome()["data"]["n"].tolist() for worker in workers] == [[1, 2]] * 8


def test_a_second_call_on_a_client_whose_query_runs_is_refused_and_settings_stay_usable(server, connect):
    server.set_default(numbers(3), stall_after=STALL_AFTER)
    client = connect()
    worker = BackgroundCall(lambda: client.query("first"))
    worker.start()
    wait_for(lambda: len(server.requests()) == 1)
    for call, message in [
        (lambda: client.query("second"), "query called while another query of this client is running"),
        (lambda: client.stream("second"), "query called while another query of this client is running"),
        (client.connect, "connect called while a query of this client is running"),
        (client.close, "disconnect called while a query of this client is running"),
        (client.release_memory, "release_memory called while a query of this client is running"),
        (lambda: setattr(client, "reuse_bytes", 0), "set_reuse_bytes called while a query of this client is running"),
    ]:
        with pytest.raises(korvelproto.KorvelError) as raised:
            call()
        assert str(raised.value) == message
    client.graph = "other"
    client.max_result_bytes = 10**9
    assert (client.graph, client.max_result_bytes, client.connected) == ("other", 10**9, True)
    server.release()
    assert worker.outcome()["data"]["n"].tolist() == [3]
    server.set_default(numbers(4))
    assert client.query("third")["data"]["n"].tolist() == [4]
    assert b"graph=other&" in server.requests()[-1]
    assert len(server.requests()) == 2  # nothing of the refused calls reached the server


@pytest.mark.parametrize("reply", [
    {"stall_after": STALL_AFTER},  # silent after the head's first bytes
    {"stall_after": 0},  # never answers
    {"endless": EMPTY_DATA},  # answers for ever
], ids=["stalled", "silent", "endless"])
def test_a_query_past_its_timeout_raises_and_the_next_query_reconnects(server, connect, reply):
    server.set_default(ENDLESS_HEAD if "endless" in reply else numbers(5), **reply)
    client = connect(timeout=0.3)
    started = time.monotonic()
    with pytest.raises(korvelproto.QueryTimeoutError) as raised:
        client.query("q")
    assert time.monotonic() - started >= 0.3
    assert str(raised.value) == "Query timed out after 0.3 s"
    assert isinstance(raised.value, korvelproto.KorvelConnectionError) and isinstance(raised.value, TimeoutError)
    assert not client.connected
    server.set_default(numbers(6))
    assert client.query("q")["data"]["n"].tolist() == [6]  # on a new connection: the old one is closed


def test_a_timeout_bounds_a_stream_and_can_be_changed_between_queries(server, connect):
    server.set_default(ENDLESS_HEAD, endless=EMPTY_DATA)
    client = connect()
    assert (client.timeout, client.connect_timeout) == (None, None)
    client.timeout = 0.25
    with pytest.raises(korvelproto.QueryTimeoutError):
        with client.stream("q") as stream:
            stream.read_all()
    client.timeout = None
    server.set_default(numbers(8))
    assert client.query_arrow("q").column("n").to_pylist() == [8]


@pytest.mark.parametrize("value", [0, -1, float("nan"), float("inf")])
def test_a_timeout_must_be_a_positive_number_of_seconds(server, connect, value):
    client = connect(timeout=2)
    with pytest.raises(korvelproto.InvalidSettingError, match=r"^Invalid timeout: .* \(it must be a positive number"):
        client.timeout = value
    with pytest.raises(TypeError):
        client.connect_timeout = "1"
    assert client.timeout == 2.0


def test_connect_past_its_timeout_raises(server):
    # A listener that never accepts, with its backlog full: further connects wait for ever.
    with socket.create_server(("127.0.0.1", 0), backlog=0) as listener:
        fillers = []
        try:
            while True:
                filler = socket.socket()
                fillers.append(filler)
                filler.settimeout(0.2)
                try:
                    filler.connect(listener.getsockname())
                except TimeoutError:
                    break
            port = listener.getsockname()[1]
            with pytest.raises(korvelproto.QueryTimeoutError) as raised:
                korvelproto.connect("127.0.0.1", port, connect_timeout=0.25)
            assert str(raised.value) == f"Connecting to 127.0.0.1:{port} timed out after 0.25 s"
        finally:
            for filler in fillers:
                filler.close()


@pytest.mark.parametrize("reply", [{"stall_after": STALL_AFTER}, {"endless": EMPTY_DATA}], ids=["stalled", "endless"])
def test_cancel_from_another_thread_ends_the_query_and_the_next_query_reconnects(server, connect, reply):
    server.set_default(ENDLESS_HEAD if "endless" in reply else numbers(1), **reply)
    client = connect()
    worker = BackgroundCall(lambda: client.query("q"))
    worker.start()
    wait_for(lambda: len(server.requests()) == 1)
    client.cancel()
    with pytest.raises(korvelproto.QueryCancelledError, match="^Query cancelled$"):
        worker.outcome()
    assert not client.connected
    server.set_default(numbers(2))
    assert client.query("q")["data"]["n"].tolist() == [2]


def test_cancel_ends_an_open_stream_and_does_nothing_without_a_query(server, connect):
    client = connect()
    client.cancel()  # no query runs: nothing to cancel, and nothing left over for the next one
    server.set_default(numbers(1))
    assert client.query("q")["data"]["n"].tolist() == [1]
    batch = result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]], batch_end_after_last=True)
    server.set_default(http_response(batch, last_chunk=False), stall_after=len(http_response(batch, last_chunk=False)))
    stream = client.stream("q")
    assert next(iter(stream)).num_rows == 1
    client.cancel()  # between batches: the next read raises
    with pytest.raises(korvelproto.QueryCancelledError):
        next(iter(stream))
    assert not client.connected


def test_a_stream_read_by_another_thread_is_not_closed_under_the_read(server, connect):
    batches = result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]] * 2, batch_end_after_last=True)
    first_batch = http_response(batches[:3], last_chunk=False)  # SCHEMA, DATA, BATCH_END
    server.set_default(http_response(batches + [end_packet()]), stall_after=len(first_batch))
    client = connect()
    stream = client.stream("q")
    assert next(iter(stream)).num_rows == 1
    reader = BackgroundCall(lambda: next(iter(stream)))
    reader.start()  # stalled before the second batch
    wait_for(client._native.query_running)
    with pytest.raises(korvelproto.KorvelError, match="^close called while a query of this client is running$"):
        stream.close()
    server.release()
    assert reader.outcome().num_rows == 1
    stream.close()
    assert not client.connected  # closed before its end


def test_cancel_from_a_signal_handler_ends_a_query_of_the_main_thread(server, connect):
    server.set_default(numbers(1), stall_after=STALL_AFTER)
    client = connect()
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: client.cancel())
    try:
        sender = threading.Thread(target=lambda: (wait_for(lambda: len(server.requests()) == 1),
                                                  signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)))
        sender.start()
        with pytest.raises(korvelproto.QueryCancelledError):
            client.query("q")
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)


def test_ctrl_c_ends_a_query_that_keeps_receiving(server, connect):
    # Bytes keep arriving, so no read is ever interrupted: the handlers run because the client
    # looks for them while data flows.
    server.set_default(ENDLESS_HEAD, endless=EMPTY_DATA)
    client = connect()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        # Raised on another thread, so no read of the main thread is interrupted: Python runs the
        # handler on the main thread when the client looks for it.
        sender = threading.Thread(target=lambda: (wait_for(lambda: len(server.requests()) == 1),
                                                  signal.raise_signal(signal.SIGINT)))
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            client.query("q")
        sender.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert not client.connected

"""Signals during a query that waits for the server: Ctrl-C abandons it, other handlers let it go on."""

import os
import signal
import threading

import numpy as np
import pytest

from korvelproto.testing import OK_HEAD, Column, Kind, TypeCode, result_response

RESPONSE = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2, 3])]])
STALL_AFTER = len(OK_HEAD) + 4  # inside the first chunk size line


@pytest.fixture
def signal_when_waiting(server):
    """Sends a signal to this process once the server has the query: the client is then waiting for
    the answer. With ``then``, a thread waits for that event after sending and then calls it."""
    threads = []

    def send(signum, then=None):
        def run():
            server.wait_for_requests(1)
            os.kill(os.getpid(), signum)
            if then is not None:
                then()

        threads.append(threading.Thread(target=run))
        threads[-1].start()

    yield send
    for thread in threads:
        thread.join()


@pytest.fixture
def handler():
    """Installs signal handlers for one test and restores the previous ones."""
    previous = {}

    def install(signum, function):
        previous.setdefault(signum, signal.getsignal(signum))
        signal.signal(signum, function)

    yield install
    for signum, function in previous.items():
        signal.signal(signum, function)


def test_ctrl_c_abandons_a_stalled_query_and_closes_the_connection(server, client, signal_when_waiting, handler):
    handler(signal.SIGINT, signal.default_int_handler)
    server.set_default(RESPONSE, stall_after=STALL_AFTER, stall_seconds=60)
    signal_when_waiting(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        client.query("q")
    # Closed because the query failed; a query that had completed would have kept it open.
    assert not client.is_connected()
    assert len(server.requests()) == 1


def test_a_handler_that_returns_lets_the_query_go_on(server, client, signal_when_waiting, handler):
    calls = []
    handled = threading.Event()

    def note(signum, frame):
        calls.append(signum)
        handled.set()

    handler(signal.SIGUSR1, note)
    # The stall ends only once the handler has run, inside the query.
    server.set_default(RESPONSE, stall_after=STALL_AFTER, stall_seconds=60)
    signal_when_waiting(signal.SIGUSR1, then=lambda: handled.wait(60) and server.release())
    result = client.query("q")
    assert calls == [signal.SIGUSR1]
    assert result["data"]["n"].tolist() == [1, 2, 3] and result["data"]["n"].dtype == np.int64
    assert client.is_connected()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.query("nested"), "query called while another query of this client is running"),
        (lambda c: c.connect(), "connect called while a query of this client is running"),
        (lambda c: c.disconnect(), "disconnect called while a query of this client is running"),
    ],
    ids=["query", "connect", "disconnect"],
)
def test_a_handler_cannot_touch_the_connection_of_a_running_query(
    server, client, signal_when_waiting, handler, call, message
):
    handler(signal.SIGUSR1, lambda signum, frame: call(client))
    server.set_default(RESPONSE, stall_after=STALL_AFTER, stall_seconds=60)
    signal_when_waiting(signal.SIGUSR1)
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert str(raised.value) == message
    assert not client.is_connected()
    assert len(server.requests()) == 1

"""Cancelling korvelproto.aio calls, on asyncio's loop and uvloop's: at every point of a stalled
response and while bytes keep arriving, by ``task.cancel()`` and by ``asyncio.timeout``, the call
ends, its connection is closed, and the next query on the same client reads its own reply, never the
rest of the cancelled one; a result that came in just before the cancel is dropped; a call waiting
its turn is cancelled without running."""

import asyncio
import socket
import sys
import threading

import pytest
import pytest_asyncio

import korvelproto
import korvelproto.aio
from async_responses import CUT_POINTS, RESPONSE, ROWS, own_rows
from korvelproto.testing import Column, Kind, Packet, Reply, TypeCode, http_response, result_packets
from korvelproto.testing.codes import MessageType

pytestmark = pytest.mark.asyncio

NEXT_ROWS = [70, 71]


@pytest_asyncio.fixture
async def aclient(server):
    async with korvelproto.aio.connect(server.host, server.port) as client:
        yield client


@pytest.fixture
def stalled_then_own_rows(server):
    """The next request is answered with RESPONSE up to a cut point, then nothing until the server is
    cleared; every later one with NEXT_ROWS."""
    def serve(offset):
        server.script([Reply(RESPONSE, stall_after=offset)])
        server.set_default(own_rows(NEXT_ROWS[0]))
    return serve


async def read_stream(client):
    async with client.stream("q") as stream:
        return [batch async for batch in stream]


CALLS = {
    "query": lambda client: client.query("q"),
    "query_arrow": lambda client: client.query_arrow("q"),
    "stream": read_stream,
}


async def cancelled_by_task_cancel(call, server):
    task = asyncio.ensure_future(call)
    await asyncio.to_thread(server.wait_for_requests, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancelled_by_timeout(call, server):
    deadlines = []

    async def timed():
        async with asyncio.timeout(None) as deadline:
            deadlines.append(deadline)
            return await call

    task = asyncio.ensure_future(timed())
    await asyncio.to_thread(server.wait_for_requests, 1)
    deadlines[0].reschedule(asyncio.get_running_loop().time())
    with pytest.raises(TimeoutError):
        await task


async def cancelled_twice(call, server):
    """Cancelled, and cancelled again while the first cancel waits for the call to end."""
    task = asyncio.ensure_future(call)
    await asyncio.to_thread(server.wait_for_requests, 1)
    task.cancel()
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


WAYS = [pytest.param(cancelled_by_task_cancel, id="task.cancel"),
        pytest.param(cancelled_twice, id="cancelled twice"),
        pytest.param(cancelled_by_timeout, id="asyncio.timeout",
                     marks=pytest.mark.skipif(sys.version_info < (3, 11), reason="asyncio.timeout is new in 3.11"))]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("offset", list(CUT_POINTS.values()), ids=list(CUT_POINTS))
async def test_a_cancel_anywhere_in_a_response_leaves_the_next_query_its_own_rows(
        server, aclient, stalled_then_own_rows, way, call, offset):
    stalled_then_own_rows(offset)
    connections = server.connections()
    await way(CALLS[call](aclient), server)
    assert not aclient.connected  # the rest of the cancelled response is never read
    assert not aclient._worker.busy
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS
    assert server.connections() == connections + 1


SCHEMA_ONLY = http_response(result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]])[:1], last_chunk=False)
EMPTY_DATA = http_response([Packet(MessageType.DATA, b"")], head=b"", last_chunk=False)
FLOWING = {
    "flowing without end": Reply(SCHEMA_ONLY, endless=EMPTY_DATA),
    "one byte per write": Reply(RESPONSE, one_byte_per_write=True, stall_after=CUT_POINTS["mid second batch"]),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("reply", list(FLOWING.values()), ids=list(FLOWING))
async def test_a_cancel_while_bytes_arrive_leaves_the_next_query_its_own_rows(server, aclient, way, call, reply):
    server.script([reply])
    server.set_default(own_rows(NEXT_ROWS[0]))
    await way(CALLS[call](aclient), server)
    assert not aclient.connected
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS


async def test_a_cancel_of_a_stream_between_batches_closes_it(server, aclient, stalled_then_own_rows):
    stalled_then_own_rows(CUT_POINTS["between batches"])
    async with aclient.stream("q") as stream:
        first = await stream.__anext__()
        second = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)  # its read is under way once it has run to its first wait
        second.cancel()
        with pytest.raises(asyncio.CancelledError):
            await second
        with pytest.raises(korvelproto.KorvelError):
            await stream.__anext__()
    assert first.column("n").to_pylist() == ROWS[:3]
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS


def wait_on_the_loop_until(condition):
    """Holds the loop's thread until ``condition()``: its tasks cannot resume meanwhile."""
    pause = threading.Event()
    while not condition():
        pause.wait(0.0005)


def finished_unseen(client, server):
    """Holds the loop until the client's call has its result, which the awaiting task has not seen."""
    server.wait_for_requests(1)
    wait_on_the_loop_until(lambda: not client._worker.busy)


async def test_a_result_that_came_before_the_cancel_is_dropped_and_the_connection_kept(server, aclient):
    server.script([own_rows(10)])
    server.set_default(own_rows(NEXT_ROWS[0]))
    task = asyncio.ensure_future(aclient.query("q"))
    await asyncio.sleep(0)
    finished_unseen(aclient, server)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert aclient.connected  # the reply was read whole: nothing of it is left on the connection
    connections = server.connections()
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS
    assert server.connections() == connections


async def test_a_stream_that_started_before_the_cancel_is_closed(server, aclient):
    server.script([RESPONSE])
    server.set_default(own_rows(NEXT_ROWS[0]))
    task = asyncio.ensure_future(read_stream(aclient))
    await asyncio.sleep(0)
    finished_unseen(aclient, server)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS
    assert len(server.requests()) == 2


async def test_a_batch_read_before_the_cancel_is_dropped_and_its_stream_closed(server, aclient):
    server.script([RESPONSE])
    server.set_default(own_rows(NEXT_ROWS[0]))
    async with aclient.stream("q") as stream:
        task = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)
        wait_on_the_loop_until(lambda: not aclient._worker.busy)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(korvelproto.KorvelError):
            await stream.__anext__()
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS


async def test_a_call_cancelled_while_waiting_its_turn_never_runs(server, aclient):
    server.script([Reply(RESPONSE, stall_after=200)])
    server.set_default(own_rows(NEXT_ROWS[0]))
    running = asyncio.ensure_future(aclient.query("first"))
    waiting = asyncio.ensure_future(aclient.query("second"))
    await asyncio.to_thread(server.wait_for_requests, 1)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    server.release()
    assert (await running)["data"]["n"].tolist() == ROWS
    assert [request.split(b"\r\n\r\n", 1)[1] for request in server.requests()] == [b"first"]


async def test_a_connect_that_ended_before_the_cancel_is_closed(server):
    client = korvelproto.aio.AsyncClient(server.host, server.port)
    task = asyncio.ensure_future(client.connect())
    await asyncio.sleep(0)
    wait_on_the_loop_until(lambda: client.connected)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    with pytest.raises(korvelproto.KorvelConnectionError, match="call connect\\(\\) first"):
        await client.query("q")
    await client.close()


async def test_cancel_from_another_thread_raises_query_cancelled(server, aclient):
    server.script([Reply(RESPONSE, stall_after=200)])
    server.set_default(own_rows(NEXT_ROWS[0]))
    task = asyncio.ensure_future(aclient.query("q"))
    await asyncio.to_thread(server.wait_for_requests, 1)
    await asyncio.to_thread(aclient.cancel)
    with pytest.raises(korvelproto.QueryCancelledError, match="^Query cancelled$"):
        await task
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS


async def test_a_stalled_server_ends_in_the_clients_own_timeout(server, aclient):
    server.script([Reply(RESPONSE, stall_after=200)])
    server.set_default(own_rows(NEXT_ROWS[0]))
    aclient.timeout = 0.1
    with pytest.raises(korvelproto.QueryTimeoutError) as raised:
        await aclient.query("q")
    assert isinstance(raised.value, TimeoutError) and str(raised.value) == "Query timed out after 0.1 s"
    assert (await aclient.query("next"))["data"]["n"].tolist() == NEXT_ROWS


async def test_a_connect_waiting_for_its_handshake_ends_at_a_cancel_and_at_close():
    # A listener that never accepts, with its backlog full: a further connect waits for ever.
    with socket.create_server(("127.0.0.1", 0), backlog=0) as listener:
        filler = korvelproto.connect("127.0.0.1", listener.getsockname()[1])  # takes the one place
        try:
            client = korvelproto.aio.AsyncClient("127.0.0.1", listener.getsockname()[1])
            task = asyncio.ensure_future(client.connect())
            await asyncio.sleep(0)  # the task submits the connect to the client's thread
            wait_on_the_loop_until(lambda: client._worker.busy)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert not client.connected
            task = asyncio.ensure_future(client.connect())
            await asyncio.sleep(0)  # the task submits the connect to the client's thread
            wait_on_the_loop_until(lambda: client._worker.busy)
            await client.close()  # ends the waiting connect instead of waiting for it
            with pytest.raises(korvelproto.QueryCancelledError):
                await task
        finally:
            filler.close()

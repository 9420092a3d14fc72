"""The life of a korvelproto.aio client: made like the blocking one, connected, closed (also from
another loop than its own, or by being dropped), never leaving a thread or a connection behind."""

import asyncio
import gc
import inspect
import os
import signal
import threading

import pytest
import uvloop

import korvelproto
import korvelproto.aio
from async_responses import RESPONSE, own_rows
from korvelproto.aio.delegated_setting import DelegatedSetting


def wait_until(condition):
    """Returns once ``condition()`` holds: what the server sees comes a moment after the client acts."""
    pause = threading.Event()
    for _ in range(60_000):
        if condition():
            return
        pause.wait(0.001)
    raise AssertionError("the condition did not come to hold within a minute")


def test_the_constructor_and_connect_take_every_argument_of_the_blocking_ones():
    def parameters(function):
        return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]

    assert parameters(korvelproto.aio.AsyncClient) == parameters(korvelproto.Client)
    assert parameters(korvelproto.aio.connect) == parameters(korvelproto.connect)


def test_every_setting_of_the_blocking_client_is_the_asynchronous_clients():
    settable = {name for name, member in inspect.getmembers(korvelproto.Client)
                if isinstance(member, property) and member.fset is not None}
    delegated = {name for name, member in vars(korvelproto.aio.AsyncClient).items()
                 if isinstance(member, DelegatedSetting)}
    assert delegated == settable


@pytest.mark.asyncio
async def test_a_query_before_connect_is_refused_as_on_the_blocking_client(server):
    client = korvelproto.aio.AsyncClient(server.host, server.port)
    with pytest.raises(korvelproto.KorvelConnectionError, match="call connect\\(\\) first"):
        await client.query("q")
    await client.close()
    server.set_default(own_rows(3))
    await client.connect()  # a closed client connects again
    assert (await client.query("q"))["data"]["n"].tolist() == [3, 4]
    await client.close()


@pytest.mark.asyncio
async def test_close_ends_the_connection_and_the_thread(server):
    server.set_default(own_rows(1))
    client = await korvelproto.aio.connect(server.host, server.port)
    await client.query("q")
    thread, closed = client._worker.thread, server.closed_connections()
    await client.close()
    assert not client.connected and not thread.is_alive()
    wait_until(lambda: server.closed_connections() == closed + 1)


@pytest.mark.asyncio
async def test_close_ends_a_stalled_call_and_those_waiting(server):
    server.set_default(RESPONSE, stall_after=100)
    client = await korvelproto.aio.connect(server.host, server.port)
    running = asyncio.ensure_future(client.query("q"))
    waiting = [asyncio.ensure_future(client.query("q")) for _ in range(3)]
    await asyncio.to_thread(server.wait_for_requests, 1)
    await client.close()
    for call in [running, *waiting]:
        with pytest.raises(korvelproto.QueryCancelledError, match="^Query cancelled$"):
            await call
    assert len(server.requests()) == 1 and not client.connected


@pytest.fixture(params=[asyncio.run, uvloop.run], ids=["asyncio", "uvloop"])
def run(request):
    """Runs a coroutine on a new loop of each kind, closed at its end."""
    return request.param


def test_a_client_whose_loop_is_gone_closes_from_another(server, run):
    server.set_default(own_rows(1))

    async def use():
        client = await korvelproto.aio.connect(server.host, server.port)
        await client.query("q")
        return client

    client = run(use())
    thread = client._worker.thread
    run(client.close())
    assert not client.connected and not thread.is_alive()


def test_a_client_dropped_without_close_ends_its_thread_and_connection(server, run):
    server.set_default(own_rows(1))

    async def use():
        client = await korvelproto.aio.connect(server.host, server.port)
        await client.query("q")
        return client._worker.thread

    closed = server.closed_connections()
    thread = run(use())
    gc.collect()
    thread.join(timeout=60)
    assert not thread.is_alive()
    wait_until(lambda: server.closed_connections() == closed + 1)


def test_a_forked_child_runs_its_calls_on_a_thread_and_connection_of_its_own(server, run):
    server.add_results({"parent": own_rows(1), "child": own_rows(20)})

    async def rows(client, query):
        return (await client.query(query))["data"]["n"].tolist()

    client = korvelproto.aio.AsyncClient(server.host, server.port)
    run(client.connect())
    assert run(rows(client, "parent")) == [1, 2]
    connections = server.connections()
    child = os.fork()
    if child == 0:
        # Any failure is an exit code for the parent to see, a hang the alarm's; the child never
        # returns into pytest.
        signal.alarm(60)
        try:
            os._exit(0 if run(rows(client, "child")) == [20, 21] else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert run(rows(client, "parent")) == [1, 2]
    assert server.connections() == connections + 1  # the child's own; the parent's stayed open
    run(client.close())

"""korvelproto.aio.AsyncPool against the reference server, on asyncio's loop and uvloop's: Pool's rules
for tasks (its core is Pool's, tested there in full), waits that never block the loop and end by
timeout, cancel or close, fork() and 64 tasks with failures injected."""

import asyncio
import time

import pytest
import pytest_asyncio

import korvelproto
from korvelproto import KorvelConnectionError, KorvelError, PoolTimeoutError, QueryError
from korvelproto.aio import AsyncPool
from korvelproto.testing import Column, Kind, Status, TypeCode, end_packet, error_response, http_response, \
    result_packets, result_response

from pool_cases import FakeClock, STALL_AFTER, borrower_replies, numbers

pytestmark = pytest.mark.asyncio


@pytest_asyncio.fixture
async def make_pool(server):
    pools = []

    def make(settings=None, **arguments) -> AsyncPool:
        pool = AsyncPool(settings if settings is not None else server.host,
                         None if settings is not None else server.port, **arguments)
        pools.append(pool)
        return pool

    yield make
    for pool in pools:
        await pool.close()


async def values(client, cypher: str) -> list[int]:
    return (await client.query(cypher))["data"]["n"].tolist()


async def wait_until(condition, timeout: float = 30.0) -> None:
    """Lets the loop run until condition() holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the awaited event did not happen"
        await asyncio.sleep(0.001)


async def test_clients_are_reused_most_recently_used_first(server, make_pool):
    server.set_default(numbers(1))
    pool = make_pool()
    connections = server.connections()
    async with pool.client() as first, pool.client() as second:
        assert isinstance(first, korvelproto.aio.AsyncClient)
        assert [await values(first, "q"), await values(second, "q")] == [[1], [1]]
    async with pool.client() as again:
        assert again is first and await values(again, "q") == [1]
    assert server.connections() == connections + 2 and pool.stats().made == 2


async def _raise_in_block(client, server):
    await values(client, "q")
    raise ValueError("the borrower's own failure")


async def _time_limit_in_block(client, server):
    server.set_default(numbers(1), stall_after=STALL_AFTER)
    # The query's task is cancelled; the stalled reply would never end.
    await asyncio.wait_for(values(client, "q"), 0.05)


async def _broken_connection(client, server):
    response = numbers(1)
    server.set_default(response, close_after=len(response) - 3)
    with pytest.raises(KorvelConnectionError):
        await values(client, "q")


async def _stream_left_open(client, server):
    batches = result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]] * 2, batch_end_after_last=True)
    server.set_default(http_response(batches + [end_packet()]))
    stream = client.stream("q")
    await stream.__aenter__()
    assert (await stream.__anext__()).num_rows == 1


FAILURES = {_raise_in_block: ValueError, _time_limit_in_block: asyncio.TimeoutError, _broken_connection: None,
            _stream_left_open: None}


@pytest.mark.parametrize("failure", FAILURES, ids=[failure.__name__.strip("_") for failure in FAILURES])
async def test_a_client_that_failed_or_whose_task_was_cancelled_is_closed_not_returned(server, make_pool, failure):
    server.set_default(numbers(1))
    pool = make_pool()
    async with pool.client() as kept:
        await values(kept, "q")
    raised = FAILURES[failure]
    try:
        async with pool.client() as client:
            assert client is kept
            await failure(client, server)
    except BaseException as error:
        assert raised is not None and isinstance(error, raised)
    else:
        assert raised is None
    assert not client.connected
    server.clear()
    server.set_default(numbers(2))
    async with pool.client() as fresh:
        assert fresh is not client and await values(fresh, "q") == [2]
    stats = pool.stats()
    assert (stats.errors, stats.made, stats.closed, stats.size) == (1, 2, 1, 1)


async def test_a_client_whose_query_the_server_rejected_is_kept(server, make_pool):
    server.set_default(error_response(Status.PARSE_ERROR, "line 1"))
    pool = make_pool()
    async with pool.client() as client:
        with pytest.raises(QueryError):
            await values(client, "q")
    async with pool.client() as again:
        assert again is client
    assert pool.stats().errors == 0


async def test_the_wait_runs_on_the_loop_and_ends_in_pool_timeout_error(make_pool):
    pool = make_pool(max_size=1, timeout=0.2)
    ticks = 0

    async def ticker() -> None:
        nonlocal ticks
        while True:
            await asyncio.sleep(0)
            ticks += 1

    async with pool.client():
        running = asyncio.create_task(ticker())
        with pytest.raises(PoolTimeoutError, match=r"^No client of the pool became free within 0.2 s \(1 of 1 in use\)$"):
            async with pool.client():
                pass
        running.cancel()
    assert ticks > 10  # the loop ran other tasks all along
    stats = pool.stats()
    assert (stats.timeouts, stats.waits, stats.waiting) == (1, 1, 0) and stats.longest_wait >= 0.2


async def test_a_client_given_back_goes_to_the_oldest_waiting_task(server, make_pool):
    server.set_default(numbers(4))
    pool = make_pool(max_size=1)
    order = []

    async def borrow(name: str) -> None:
        async with pool.client() as client:
            order.append(name)
            await values(client, "q")

    async with pool.client():
        waiting = [asyncio.create_task(borrow(name)) for name in "abc"]
        await wait_until(lambda: pool.stats().waiting == 3)
    await asyncio.gather(*waiting)
    assert order == ["a", "b", "c"] and pool.stats().made == 1


async def test_cancelling_a_waiting_task_ends_its_wait_and_the_pool_goes_on(make_pool):
    pool = make_pool(max_size=1, timeout=60)
    async with pool.client() as held:
        waiting = asyncio.create_task(_borrow(pool))
        await wait_until(lambda: pool.stats().waiting == 1)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        assert pool.stats().waiting == 0
    async with pool.client() as client:
        assert client is held


@pytest.mark.parametrize("closed", [False, True], ids=["kept", "pool closed"])
async def test_a_client_handed_to_a_task_cancelled_before_it_woke_is_kept_or_closed(server, make_pool, closed):
    pool = make_pool(max_size=1, timeout=60)
    lent = pool.client()
    held = await lent.__aenter__()
    waiting = asyncio.create_task(_borrow(pool))
    await wait_until(lambda: pool.stats().waiting == 1)
    await lent.__aexit__(None, None, None)  # handed to the waiting task, which has not run since
    waiting.cancel()
    if closed:
        await pool.close()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    stats = pool.stats()
    assert (stats.size, stats.idle, stats.in_use, held.connected) == ((0, 0, 0, False) if closed else (1, 1, 0, True))


async def _borrow(pool):
    async with pool.client() as client:
        return client


async def test_close_wakes_the_waiting_tasks_with_an_error(make_pool):
    pool = make_pool(max_size=1, timeout=60)
    async with pool.client() as held:
        waiting = [asyncio.create_task(_borrow(pool)) for _ in range(3)]
        await wait_until(lambda: pool.stats().waiting == 3)
        await pool.close()
        for task in waiting:
            with pytest.raises(KorvelError, match="^The pool was closed while waiting for a client$"):
                await task
    assert not held.connected
    with pytest.raises(KorvelError, match="^The pool is closed$"):
        await _borrow(pool)


async def test_settings_a_borrower_changed_are_reset_on_its_return(server, make_pool):
    server.set_default(numbers(1))
    pool = make_pool(korvelproto.ConnectionSettings(server.host, server.port, graph="people", token="t"))
    async with pool.client() as client:
        await values(client, "q")
        original = client.settings
        client.graph, client.commit, client.timeout, client.auth, client.headers = "other", "ab", 1.0, ("u", "p"), {"X": "y"}
        await values(client, "q")
    async with pool.client() as again:
        assert again is client and again.settings == original
        await values(again, "q")
    first, changed, reset = server.requests()
    assert reset == first != changed


async def test_a_client_is_replaced_past_its_lifetime(make_pool):
    clock = FakeClock()
    pool = make_pool(max_lifetime=100.0, clock=clock)
    first = await _borrow(pool)
    clock.now = 89.9
    assert await _borrow(pool) is first
    clock.now = 100.0
    assert await _borrow(pool) is not first and not first.connected


async def test_the_memory_idle_clients_keep_for_reuse_fits_one_budget(server, make_pool):
    server.add_result("big", result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(1_000_000)))]]))
    pool = make_pool(reuse_budget=10_000_000)
    async with pool.client() as a, pool.client() as b, pool.client() as c:
        for client in (a, b, c):
            await client.query("big")
    # Each result gave its memory back (8 MB) by now, some after its client's return: the next borrow fits them.
    async with pool.client() as again:
        assert again is a
        held = [client.blocking_client._native.held_for_reuse() for client in (a, b, c)]
        assert held[1] + held[2] <= 10_000_000
    held = [client.blocking_client._native.held_for_reuse() for client in (a, b, c)]
    assert sum(held) <= 10_000_000 and held[0] == 8_000_000


async def test_64_tasks_get_their_own_rows_failures_raise_their_classes_and_nothing_leaks(server, make_pool):
    rounds = 5
    replies, expected = borrower_replies("cancelled", rounds=rounds)
    server.add_results(replies)
    pool = make_pool(max_size=8)
    connections, closed = server.connections(), server.closed_connections()

    async def borrower(number: int) -> list[str]:
        outcomes = []
        for n in range(rounds):
            query = f"q {number} {n}"
            try:
                async with pool.client() as client:
                    if expected[query] == "cancelled":  # its reply stalls until the test ends
                        await asyncio.wait_for(values(client, query), 0.05)
                    rows = await values(client, query)
                    if expected[query] == "raised":
                        raise ValueError(query)
                    outcomes.append("ok" if rows == [number * 1000 + n] else f"wrong rows {rows}")
            except QueryError:
                outcomes.append("rejected")
            except KorvelConnectionError:
                outcomes.append("broken")
            except asyncio.TimeoutError:
                outcomes.append("cancelled")
            except ValueError as error:
                outcomes.append("raised" if str(error) == query else "wrong error")
        return outcomes

    results = await asyncio.gather(*[borrower(number) for number in range(64)])
    outcomes = {f"q {number} {n}": outcome for number, result in enumerate(results) for n, outcome in enumerate(result)}
    assert outcomes == expected
    failures = sum(kind != "ok" for kind in expected.values())
    stats = pool.stats()
    assert (stats.borrows, stats.errors, stats.in_use, stats.waiting, stats.timeouts) == (64 * rounds, failures, 0, 0, 0)
    assert stats.made - stats.closed == stats.size == stats.idle <= 8
    assert server.connections() - connections == stats.made
    await pool.close()
    assert pool.stats().closed == stats.made
    server.release()  # the stalled replies end, and with them the server's side of their connections
    await wait_until(lambda: server.closed_connections() - closed == stats.made)

"""korvelproto.Pool against the reference server: the order clients are reused in, which ones are
closed instead, the wait and its ends (timeout, Ctrl-C, close), settings reset, lifetimes on a
clock of the test's own, the memory budget of idle clients, fork() and 64 threads with failures."""

import asyncio
import os
import signal
import threading
import time

import pytest

import korvelproto
import korvelproto.aio
from korvelproto import KorvelConnectionError, KorvelError, Pool, PoolTimeoutError, QueryCancelledError, QueryError, \
    QueryTimeoutError
from korvelproto.testing import Column, Kind, Status, TypeCode, end_packet, error_response, http_response, \
    result_packets, result_response

from background_call import BackgroundCall
from pool_cases import FakeClock, STALL_AFTER, borrower_replies, numbers, values, wait_for


@pytest.fixture
def make_pool(server):
    pools = []

    def make(settings=None, **arguments) -> Pool:
        pool = Pool(settings, **arguments) if settings is not None else Pool(server.host, server.port, **arguments)
        pools.append(pool)
        return pool

    yield make
    for pool in pools:
        pool.close()


def test_clients_are_reused_most_recently_used_first_on_their_connections(server, make_pool):
    server.set_default(numbers(1))
    pool = make_pool()
    connections = server.connections()
    with pool.client() as first, pool.client() as second, pool.client() as third:
        assert [values(client, "q") for client in (first, second, third)] == [[1]] * 3
    # Given back third, second, first: first is the most recently used.
    with pool.client() as again, pool.client() as then:
        assert (again, then) == (first, second)
        assert values(again, "q") == values(then, "q") == [1]
    assert server.connections() == connections + 3
    assert pool.stats().made == 3 and pool.stats().idle == 3


def _raise_in_block(client, server):
    values(client, "q")
    raise ValueError("the borrower's own failure")


def _cancelled_query(client, server):
    server.set_default(numbers(1), stall_after=STALL_AFTER)
    canceller = BackgroundCall(lambda: (server.wait_for_requests(1), client.cancel())).started()
    with pytest.raises(QueryCancelledError):
        values(client, "q")
    canceller.outcome()


def _broken_connection(client, server):
    response = numbers(1)
    server.set_default(response, close_after=len(response) - 3)
    with pytest.raises(KorvelConnectionError):
        values(client, "q")


def _stream_left_open(client, server):
    batches = result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]] * 2, batch_end_after_last=True)
    server.set_default(http_response(batches + [end_packet()]))
    stream = client.stream("q")
    assert next(iter(stream)).num_rows == 1


def _query_still_running(client, server):
    server.set_default(numbers(1), stall_after=STALL_AFTER)
    # A call that goes on after the block, on a thread the borrower gave the client to.
    _query_still_running.worker = BackgroundCall(lambda: values(client, "q")).started()
    wait_for(client._native.query_running)


FAILURES = [_raise_in_block, _cancelled_query, _broken_connection, _stream_left_open, _query_still_running]


@pytest.mark.parametrize("failure", FAILURES, ids=[failure.__name__.strip("_") for failure in FAILURES])
def test_a_client_that_failed_is_closed_not_returned(server, make_pool, failure):
    pool = make_pool()
    server.set_default(numbers(1))
    with pool.client() as kept:
        assert values(kept, "q") == [1]
    with pytest.raises(ValueError) if failure is _raise_in_block else _no_error():
        with pool.client() as client:
            assert client is kept
            failure(client, server)
    if failure is _query_still_running:
        with pytest.raises(QueryCancelledError):  # cancelled on its return, it closed the connection
            _query_still_running.worker.outcome()
    assert not client.connected
    server.clear()
    server.set_default(numbers(2))
    with pool.client() as fresh:
        assert fresh is not client and values(fresh, "q") == [2]
    stats = pool.stats()
    assert (stats.errors, stats.made, stats.closed, stats.size) == (1, 2, 1, 1)


def test_a_client_whose_query_the_server_rejected_is_kept(server, make_pool):
    server.set_default(error_response(Status.PARSE_ERROR, "line 1"))
    pool = make_pool()
    connections = server.connections()
    with pool.client() as client:
        with pytest.raises(QueryError):
            values(client, "q")
    with pytest.raises(QueryError):
        with pool.client() as again:
            assert again is client  # the connection stayed usable
            values(again, "q")
    with pool.client() as fresh:
        assert fresh is not client  # a block that raised closes its client, whatever the error
    assert (pool.stats().errors, server.connections()) == (1, connections + 2)


class _no_error:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc_info: object) -> None:
        return None


def test_waiting_longer_than_the_timeout_raises_pool_timeout_error(make_pool):
    pool = make_pool(max_size=1, timeout=0.2)
    with pool.client():
        started = time.monotonic()
        with pytest.raises(PoolTimeoutError, match=r"^No client of the pool became free within 0.2 s \(1 of 1 in use\)$") \
                as raised:
            with pool.client():
                pass
        assert time.monotonic() - started >= 0.2
    assert isinstance(raised.value, KorvelError) and isinstance(raised.value, TimeoutError)
    stats = pool.stats()
    assert (stats.timeouts, stats.waits, stats.waiting, stats.in_use, stats.idle) == (1, 1, 0, 0, 1)
    assert stats.longest_wait >= 0.2 and stats.wait_seconds == stats.longest_wait
    with pool.client():
        pass  # the pool goes on


def test_a_client_given_back_goes_to_the_waiting_borrower(server, make_pool):
    server.set_default(numbers(5))
    pool = make_pool(max_size=1)
    with pool.client() as held:
        waiting = BackgroundCall(lambda: _borrow_and_query(pool)).started()
        wait_for(lambda: pool.stats().waiting == 1)
    assert waiting.outcome() == (held, [5])
    stats = pool.stats()
    assert (stats.waits, stats.timeouts, stats.made, stats.borrows) == (1, 0, 1, 2)


def _borrow_and_query(pool):
    with pool.client() as client:
        return client, values(client, "q")


def test_close_wakes_the_waiting_borrowers_with_an_error_and_refuses_new_ones(make_pool, server):
    pool = make_pool(max_size=1, timeout=60)
    with pool.client() as held:
        waiting = [BackgroundCall(lambda: _borrow_and_query(pool)).started() for _ in range(3)]
        wait_for(lambda: pool.stats().waiting == 3)
        pool.close()
        for worker in waiting:
            with pytest.raises(KorvelError, match="^The pool was closed while waiting for a client$"):
                worker.outcome()
        assert held.connected
    assert not held.connected  # closed on its return
    with pytest.raises(KorvelError, match="^The pool is closed$"):
        with pool.client():
            pass
    assert pool.stats().size == 0
    pool.close()  # again: nothing


def test_ctrl_c_ends_the_wait_and_the_pool_goes_on(make_pool):
    pool = make_pool(max_size=1, timeout=60)
    main = threading.get_ident()
    with pool.client() as held:
        interrupter = BackgroundCall(lambda: (wait_for(lambda: pool.stats().waiting == 1),
                                              signal.pthread_kill(main, signal.SIGINT))).started()
        with pytest.raises(KeyboardInterrupt):
            with pool.client():
                pass
        interrupter.outcome()
    stats = pool.stats()
    assert (stats.waiting, stats.waits, stats.timeouts, stats.in_use) == (0, 1, 0, 0)
    with pool.client() as client:
        assert client is held


def test_settings_a_borrower_changed_are_reset_on_its_return(server, make_pool):
    server.set_default(numbers(1))
    settings = korvelproto.ConnectionSettings(server.host, server.port, graph="people", timeout=5.0,
                                              headers={"X-Team": "a"}, token="t1")
    pool = make_pool(settings, max_size=1)
    with pool.client() as client:
        values(client, "q")
        original = client.settings
        client.graph, client.commit, client.change = "other", "ab12", 7
        client.timeout, client.connect_timeout, client.max_result_bytes = 1.0, 2.0, 100
        client.reuse_bytes, client.auth, client.headers = 1000, ("u", "p"), {"X-Other": "b"}
        values(client, "q")
    with pool.client() as again:
        assert again is client and again.settings == original
        values(again, "q")
    first, changed, reset = server.requests()
    assert reset == first != changed  # the same request as before the changes


def _tls_changed(client) -> None:
    client.tls_server_name = "elsewhere"


def _closed_by_its_borrower(client) -> None:
    client.close()


@pytest.mark.parametrize("unfit", [_tls_changed, _closed_by_its_borrower], ids=["tls changed", "closed by its borrower"])
def test_a_client_its_borrower_closed_or_whose_tls_settings_changed_is_closed_without_an_error(server, make_pool, unfit):
    server.set_default(numbers(1))
    pool = make_pool()
    with pool.client() as client:
        values(client, "q")
        unfit(client)
    with pool.client() as fresh:
        assert fresh is not client and not client.connected
        assert fresh.tls_server_name is None and values(fresh, "q") == [1]
    assert (pool.stats().errors, pool.stats().closed) == (0, 1)


def test_a_fork_while_another_thread_holds_the_pools_lock_leaves_the_child_a_usable_pool(server, make_pool):
    server.set_default(numbers(1))
    pool = make_pool()
    held, release = threading.Event(), threading.Event()

    def hold_the_lock() -> None:
        with pool._core._lock:
            held.set()
            release.wait()

    holder = BackgroundCall(hold_the_lock).started()
    held.wait()

    def child_check() -> bool:
        signal.alarm(30)  # a child stuck on the parent's lock ends instead of hanging
        with pool.client() as client:
            return values(client, "q") == [1]

    try:
        status = _in_child(child_check)
    finally:
        release.set()
    holder.outcome()
    assert status == 0


def test_a_client_is_replaced_past_its_lifetime_cut_by_at_most_a_tenth(make_pool):
    clock = FakeClock()
    pool = make_pool(max_lifetime=100.0, max_idle=None, clock=clock)
    with pool.client() as first:
        pass
    clock.now = 89.9  # before any jittered end
    with pool.client() as client:
        assert client is first
    clock.now = 100.0
    with pool.client() as client:
        assert client is not first and not first.connected
    stats = pool.stats()
    assert (stats.made, stats.closed, stats.errors) == (2, 1, 0)


def test_a_client_idle_too_long_is_closed_beyond_the_min_size_kept(make_pool):
    clock = FakeClock()
    pool = make_pool(min_size=1, max_idle=10.0, max_lifetime=None, clock=clock)
    with pool.client() as older, pool.client() as newer:
        pass
    clock.now = 8.9
    with pool.client() as client:
        assert client is older  # idle for 8.9 s, within every jittered limit
    clock.now = 100.0
    with pool.client() as client:
        # Both were idle too long; one of the min_size=1 is kept: the most recently used.
        assert client is older and not newer.connected
    assert pool.stats().closed == 1


def test_clients_made_together_do_not_all_expire_together(make_pool):
    clock = FakeClock()
    pool = make_pool(max_lifetime=100.0, max_idle=None, clock=clock)
    with pool.client(), pool.client(), pool.client(), pool.client(), \
            pool.client(), pool.client(), pool.client(), pool.client():
        pass
    closed_at = []
    for step in range(900, 1001):
        clock.now = step / 10
        with pool.client():  # every expired idle client is closed before one is lent
            pass
        closed_at += [clock.now] * (pool.stats().closed - len(closed_at))
    assert len(closed_at) == 8 and min(closed_at) >= 90.0
    assert len(set(closed_at)) > 1


def test_stats_add_up(server, make_pool):
    server.set_default(numbers(1))
    pool = make_pool(max_size=3)
    assert pool.stats() == korvelproto.PoolStats(0, 0, 0, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 0, 0)
    with pool.client() as first, pool.client():
        stats = pool.stats()
        assert (stats.size, stats.in_use, stats.idle, stats.made) == (2, 2, 0, 2)
        values(first, "q")
    with pytest.raises(ValueError):
        with pool.client():
            raise ValueError
    stats = pool.stats()
    assert (stats.size, stats.in_use, stats.idle, stats.borrows, stats.errors) == (1, 0, 1, 3, 1)
    assert stats.made - stats.closed == stats.size
    assert repr(pool) == f"<korvelproto.Pool 127.0.0.1:{server.port} size=1 idle=1 in_use=0 max_size=3>"


def _settings(server) -> korvelproto.ConnectionSettings:
    return korvelproto.ConnectionSettings(server.host, server.port)


# (the arguments of Pool for the server, the error, its text)
BAD_POOLS = [
    (lambda server: ((server.host,), {}), TypeError, "^a pool of a host needs its port$"),
    (lambda server: ((_settings(server), 1), {}), TypeError, "^port goes with a host, not with ConnectionSettings"),
    (lambda server: ((3, server.port), {}), TypeError, "^a pool needs ConnectionSettings or a host, not int$"),
    (lambda server: ((server.host, server.port), {"max_size": 0}), korvelproto.InvalidSettingError,
     "^max_size must be at least 1, not 0$"),
    (lambda server: ((server.host, server.port), {"min_size": 9}), korvelproto.InvalidSettingError,
     r"^min_size must be between 0 and max_size \(8\), not 9$"),
    (lambda server: ((server.host, server.port), {"max_size": 2.0}), TypeError, "^max_size must be an int, not float$"),
    (lambda server: ((server.host, server.port), {"timeout": 0}), korvelproto.InvalidSettingError,
     "^timeout must be a positive number of seconds, not 0$"),
    (lambda server: ((server.host, server.port), {"max_lifetime": float("inf")}), korvelproto.InvalidSettingError,
     "^max_lifetime must be a positive number of seconds, not inf$"),
    (lambda server: ((server.host, server.port), {"max_idle": "1"}), TypeError,
     "^max_idle must be a number of seconds, not str$"),
    (lambda server: ((server.host, server.port), {"reuse_budget": -1}), korvelproto.InvalidSettingError,
     "^reuse_budget must not be negative, not -1$"),
    # The clients' own settings are checked when the pool is made, not at its first borrow.
    (lambda server: ((server.host, server.port), {"commit": "xyz"}), korvelproto.InvalidSettingError,
     "^Invalid commit hash"),
    (lambda server: ((_settings(server),), {"grpah": "g"}), TypeError, "unexpected keyword argument 'grpah'"),
]


@pytest.mark.parametrize("arguments, error, text", BAD_POOLS, ids=[case[2] for case in BAD_POOLS])
def test_a_pool_needs_a_host_and_port_or_settings_and_limits_it_can_take(server, arguments, error, text):
    positional, keywords = arguments(server)
    with pytest.raises(error, match=text):
        Pool(*positional, **keywords)


def test_the_memory_idle_clients_keep_for_reuse_fits_one_budget(server, make_pool):
    big = list(range(1_000_000))  # 8 MB of values kept for reuse after each result
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, big)]]))
    pool = make_pool(reuse_budget=20_000_000)
    with pool.client() as a, pool.client() as b, pool.client() as c, pool.client() as d:
        clients = [a, b, c, d]
        for client in clients:
            assert len(client.query("q")["data"]["n"]) == len(big)
        held = [client._native.held_for_reuse() for client in clients]
        assert sum(held) > 20_000_000 and min(held) > 0
    # Given back d, c, b, a: the least recently used (d, then c) freed what they kept.
    kept = [client._native.held_for_reuse() for client in clients]
    assert sum(kept) <= 20_000_000
    assert kept[0] == held[0] and kept[1] == held[1] and kept[3] == 0


def test_the_budget_is_one_clients_reuse_bytes_by_default(server, make_pool):
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(1_000_000)))]]))
    pool = make_pool(korvelproto.ConnectionSettings(server.host, server.port, reuse_bytes=10_000_000))
    with pool.client() as a, pool.client() as b, pool.client() as c:
        for client in (a, b, c):
            client.query("q")
    assert sum(client._native.held_for_reuse() for client in (a, b, c)) <= 10_000_000
    assert a._native.held_for_reuse() > 0  # the most recently used keeps its memory


def test_memory_a_result_gives_back_after_its_client_was_returned_is_fitted_at_the_next_borrow(server, make_pool):
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(1_000_000)))]]))
    pool = make_pool(reuse_budget=10_000_000)
    with pool.client() as a, pool.client() as b, pool.client() as c:
        kept = [client.query("q") for client in (a, b, c)]  # kept past the block
    del kept  # the results' storage goes back to their clients, all idle
    assert [client._native.held_for_reuse() for client in (a, b, c)] == [8_000_000] * 3
    with pool.client() as again:
        assert again is a
        # Of the idle b and c, the least recently used freed its part.
        assert [client._native.held_for_reuse() for client in (b, c)] == [8_000_000, 0]


def _in_child(check) -> int:
    """Runs check() in a fork() child; its exit status (0 when it returned True)."""
    child = os.fork()
    if child == 0:
        # Any failure is an exit code for the parent to see; the child never returns into pytest.
        try:
            os._exit(0 if check() else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(child, 0)
    return status


def test_after_fork_the_child_gets_fresh_clients_and_the_parents_pool_goes_on(server, make_pool):
    for n in range(5):
        server.add_result(f"parent {n}", numbers(n))
        server.add_result(f"child {n}", numbers(100 + n))
    pool = make_pool()
    with pool.client() as inherited:
        assert values(inherited, "parent 0") == [0]

    def child_check() -> bool:
        with pool.client() as client:
            right = client is not inherited and all(values(client, f"child {n}") == [100 + n] for n in range(5))
        stats = pool.stats()
        return right and (stats.made, stats.borrows, stats.closed, stats.size) == (1, 1, 0, 1)

    connections = server.connections()
    assert _in_child(child_check) == 0
    assert server.connections() == connections + 1  # the child's own
    with pool.client() as client:
        assert client is inherited and [values(client, f"parent {n}") for n in range(5)] == [[n] for n in range(5)]
    assert pool.stats().made == 1


def test_a_client_lent_when_the_process_forked_is_closed_in_the_child_on_its_return(server, make_pool):
    server.set_default(numbers(3))
    pool = make_pool()
    with pool.client() as lent:
        values(lent, "q")

        def child_check() -> bool:
            with pool.client() as client:
                fresh = client is not lent and values(client, "q") == [3]
            return fresh and pool.stats().in_use == 0

        # The child leaves the block too, on its return from the check: that client is the parent's.
        assert _in_child(child_check) == 0
        assert values(lent, "q") == [3]  # the parent's connection was not disturbed
    with pool.client() as client:
        assert client is lent


def test_after_fork_an_async_pool_starts_anew_in_the_child_too(server):
    """The child runs a loop of its own, as a forked worker process would."""
    server.add_result("parent", numbers(1))
    server.add_result("child", numbers(2))
    pool = korvelproto.aio.AsyncPool(server.host, server.port)
    inherited = asyncio.run(_query_and_keep(pool, "parent", [1]))
    connections = server.connections()

    def child_check() -> bool:
        fresh = asyncio.run(_query_and_keep(pool, "child", [2]))
        return fresh is not inherited and pool.stats().made == 1

    assert _in_child(child_check) == 0
    assert server.connections() == connections + 1
    assert asyncio.run(_query_and_keep(pool, "parent", [1])) is inherited
    asyncio.run(pool.close())


async def _query_and_keep(pool, cypher: str, rows: list[int]):
    async with pool.client() as client:
        assert (await client.query(cypher))["data"]["n"].tolist() == rows
        return client


def test_64_threads_get_their_own_rows_failures_raise_their_classes_and_nothing_leaks(server, make_pool):
    rounds = 5
    replies, expected = borrower_replies("timed out", rounds=rounds)
    server.add_results(replies)
    pool = make_pool(max_size=8)
    connections, closed = server.connections(), server.closed_connections()
    start = threading.Barrier(64)

    def borrower(number: int) -> list[str]:
        start.wait()
        outcomes = []
        for n in range(rounds):
            query = f"q {number} {n}"
            try:
                with pool.client() as client:
                    if client.timeout is not None:
                        outcomes.append("a time limit left by another borrower")
                    if expected[query] == "timed out":  # its reply stalls until the test ends
                        client.timeout = 0.05
                    rows = values(client, query)
                    if expected[query] == "raised":
                        raise ValueError(query)
                    outcomes.append("ok" if rows == [number * 1000 + n] else f"wrong rows {rows}")
            except QueryError:
                outcomes.append("rejected")
            except QueryTimeoutError:
                outcomes.append("timed out")
            except KorvelConnectionError:
                outcomes.append("broken")
            except ValueError as error:
                outcomes.append("raised" if str(error) == query else "wrong error")
        return outcomes

    workers = [BackgroundCall(lambda number=number: borrower(number)).started() for number in range(64)]
    outcomes = {f"q {number} {n}": outcome
                for number, worker in enumerate(workers) for n, outcome in enumerate(worker.outcome(60))}
    assert outcomes == expected
    failures = sum(kind != "ok" for kind in expected.values())
    stats = pool.stats()
    assert (stats.borrows, stats.errors, stats.in_use, stats.waiting, stats.timeouts) == (64 * rounds, failures, 0, 0, 0)
    assert stats.made - stats.closed == stats.size == stats.idle <= 8
    assert server.connections() - connections == stats.made  # one per client: no reconnects behind the pool
    pool.close()
    assert pool.stats().closed == stats.made
    server.release()  # the stalled replies end, and with them the server's side of their connections
    wait_for(lambda: server.closed_connections() - closed == stats.made)

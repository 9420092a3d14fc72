"""1,000 concurrent one-row queries from one event loop through an AsyncPool of 16, beside the same
through a thread pool of 16 (concurrent.futures) with blocking clients, and the loop's own lag.

    python bench/pool.py [--rounds 5] [--queries 1000] [--size 16] [--write]

The reference server runs in a process of its own and answers every query with one row. Each
round starts all queries at once and gives the total time and two 99th percentiles of the
queries' latencies: of a query alone (from the moment its client is in hand, or for the thread
pool its thread runs it, to its result) and from the start of the round (the wait for a client or
a thread included). The event loop's lag is what a ticker task that sleeps 1 ms over and over
finds: how much later than asked it wakes, while the queries run and on the idle loop. The
AsyncPool runs on asyncio's loop and on uvloop's (when installed); the thread pool runs the
blocking client two ways, one ``Client`` per worker thread, and borrowed from a
``korvelproto.Pool`` of the same size (there the wait for a client is part of a query's time).
The tables give the median over the rounds, each way of each round run in turn; every client is
connected before the rounds. With --write the tables go into bench/RESULTS.md under their own
heading, in place of their earlier form or at the end.
"""

import argparse
import asyncio
import concurrent.futures
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "python"), os.path.join(ROOT, "bench")]

import korvelproto  # noqa: E402
import korvelproto.aio  # noqa: E402
from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response  # noqa: E402
from results_file import write_section  # noqa: E402

HEADING = "## Connection pools (bench/pool.py)"
LAG_TARGET_MS = 5.0
TICK = 0.001
QUERY = "RETURN 1 AS n"

Figures = dict[str, float]  # total (s); p99 of queries and, for the loop, p99 and max of its lag (ms)


def p99(values: list[float]) -> float:
    return statistics.quantiles(values, n=100, method="inclusive")[98]


async def _ticker(lags: list[float], running: asyncio.Event) -> None:
    while not running.is_set():
        asked = time.perf_counter()
        await asyncio.sleep(TICK)
        lags.append(time.perf_counter() - asked - TICK)


async def _async_round(pool: korvelproto.aio.AsyncPool, queries: int) -> Figures:
    lags: list[float] = []
    done = asyncio.Event()
    ticker = asyncio.create_task(_ticker(lags, done))
    await asyncio.sleep(TICK * 5)  # the ticker runs before the queries start
    start = time.perf_counter()

    async def one() -> tuple[float, float]:
        async with pool.client() as client:
            asked = time.perf_counter()
            await client.query(QUERY)
        return asked, time.perf_counter()

    times = await asyncio.gather(*[one() for _ in range(queries)])
    total = time.perf_counter() - start
    done.set()
    await ticker
    return {**_latencies(start, times, total), "lag p99": p99(lags) * 1e3, "lag max": max(lags) * 1e3}


def _latencies(start: float, times: list[tuple[float, float]], total: float) -> Figures:
    """The round's total, and the p99 of the queries' own time (a client in hand) and of their
    time from the round's start (the wait for a client or a thread included)."""
    return {"total": total, "query p99": p99([end - asked for asked, end in times]) * 1e3,
            "p99": p99([end - start for _, end in times]) * 1e3}


async def _idle_lag() -> float:
    """The ticker's lag p99 on a loop with nothing else to do: what the loop itself adds."""
    lags: list[float] = []
    done = asyncio.Event()
    ticker = asyncio.create_task(_ticker(lags, done))
    await asyncio.sleep(0.5)
    done.set()
    await ticker
    return p99(lags) * 1e3


def _thread_round(executor: concurrent.futures.ThreadPoolExecutor, query: Callable[[], object],
                  queries: int) -> Figures:
    start = time.perf_counter()

    def one() -> tuple[float, float]:
        asked = time.perf_counter()
        query()
        return asked, time.perf_counter()

    times = [future.result() for future in [executor.submit(one) for _ in range(queries)]]
    return _latencies(start, times, time.perf_counter() - start)


def loop_factories() -> dict[str, Callable[[], asyncio.AbstractEventLoop]]:
    """asyncio's own loop, and uvloop's when it is installed."""
    factories: dict[str, Callable[[], asyncio.AbstractEventLoop]] = {"asyncio's loop": asyncio.new_event_loop}
    try:
        import uvloop
    except ImportError:
        return factories
    factories["uvloop"] = uvloop.new_event_loop
    return factories


def run(server: ReferenceServer, rounds: int, queries: int, size: int) -> tuple[dict[str, list[Figures]], dict[str, float]]:
    """Every way's figures of every round, and each loop's lag on its own (idle)."""
    loops = {name: make() for name, make in loop_factories().items()}
    async_pools = {name: korvelproto.aio.AsyncPool(server.host, server.port, max_size=size) for name in loops}
    pool = korvelproto.Pool(server.host, server.port, max_size=size)
    own_client = threading.local()
    own_clients: list[korvelproto.Client] = []  # appended to by the threads (list.append is atomic)

    def query_on_own_client() -> object:
        if not hasattr(own_client, "client"):
            own_client.client = korvelproto.connect(server.host, server.port)
            own_clients.append(own_client.client)
        return own_client.client.query(QUERY)

    def query_through_pool() -> object:  # the wait for a client counts in the query's time here
        with pool.client() as client:
            return client.query(QUERY)

    ways: dict[str, Callable[[], Figures]] = {
        **{f"async {name}": (lambda name=name: loops[name].run_until_complete(_async_round(async_pools[name], queries)))
           for name in loops},
        "threads": lambda: _thread_round(executor, query_on_own_client, queries),
        "threads + Pool": lambda: _thread_round(executor, query_through_pool, queries),
    }
    figures: dict[str, list[Figures]] = {way: [] for way in ways}
    try:
        with concurrent.futures.ThreadPoolExecutor(size) as executor:
            for measure in ways.values():
                measure()  # a warm-up, which connects every client before the rounds
            idle_lags = {name: loop.run_until_complete(_idle_lag()) for name, loop in loops.items()}
            for _ in range(rounds):
                for way, measure in ways.items():
                    figures[way].append(measure())
    finally:
        for client in own_clients:
            client.close()
        pool.close()
        for name, loop in loops.items():
            loop.run_until_complete(async_pools[name].close())
            loop.close()
    return figures, idle_lags


def table(figures: dict[str, list[Figures]], queries: int, size: int, idle_lags: dict[str, float]) -> str:
    names = {**{f"async {loop}": f"`AsyncPool` of {size}, one event loop ({loop})" for loop in idle_lags},
             "threads": f"thread pool of {size}, a blocking `Client` per thread",
             "threads + Pool": f"thread pool of {size}, a blocking client from a `Pool` of {size}"}
    lines = [f"| {queries:,} one-row queries | total | per query | p99 of a query | p99 from the start |",
             "|---|---:|---:|---:|---:|"]
    for way, rounds in figures.items():
        total = median(rounds, "total")
        lines.append(f"| {names[way]} | {total * 1e3:.0f} ms | {total / queries * 1e6:.0f} µs | "
                     f"{median(rounds, 'query p99'):.2f} ms | {median(rounds, 'p99'):.1f} ms |")
    lines += ["", "| event loop | lag p99 while the queries ran | lag max | target (p99 under "
              f"{LAG_TARGET_MS:g} ms) | lag p99 of the idle loop |", "|---|---:|---:|---|---:|"]
    for loop, idle_lag in idle_lags.items():
        rounds = figures[f"async {loop}"]
        lag = median(rounds, "lag p99")
        lines.append(f"| {loop} | {lag:.2f} ms | {median(rounds, 'lag max'):.2f} ms | "
                     f"{'pass' if lag < LAG_TARGET_MS else 'FAIL'} | {idle_lag:.2f} ms |")
    return "\n".join(lines)


def median(rounds: list[Figures], name: str) -> float:
    return statistics.median(run[name] for run in rounds)


def machine() -> str:
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=ROOT).stdout
    load = os.getloadavg()[0]
    return (f"{platform.machine()}, {os.cpu_count()} cores, load average {load:.1f}, Python {platform.python_version()}, "
            f"commit {commit.strip() or 'unknown'}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--size", type=int, default=16, help="clients of the pools, threads of the thread pool")
    parser.add_argument("--write", action="store_true", help="write the table into bench/RESULTS.md")
    args = parser.parse_args()
    with ReferenceServer() as server:
        server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]]))
        figures, idle_lags = run(server, args.rounds, args.queries, args.size)
    text = (f"{HEADING}\n\nLatest run of `python3 bench/pool.py --write` (median of {args.rounds} rounds; "
            f"{machine()}; the reference server is a Python process of its own on loopback, answering one row).\n\n"
            f"{table(figures, args.queries, args.size, idle_lags)}\n")
    print(text)
    if args.write:
        write_section(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

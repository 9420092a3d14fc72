"""The asynchronous client on asyncio's loop and uvloop's: the loop's lag while large results are read,
the one-row round trip beside the blocking client's, and how long a cancel takes to end a query.

    python bench/async_client.py [--reads 10] [--trips 2000] [--cancels 50]

One reference server, in a process of its own, answers: one row, 2,000,000 rows of 64-bit integers
and doubles (32 MB), and a response that stalls after its head. The lag is how late each tick of a
1 ms ticker task wakes up while ``--reads`` results are read by ``query_arrow`` (through
``AsyncClient``, then by the blocking client called on the loop, which shows what the thread spares
it). The round trip is the median and 99th percentile of ``--trips`` one-row queries on a kept
connection: ``AsyncClient.query``, ``Client.query`` on a plain thread, and ``Client.query`` in the
loop's default executor. A cancel is timed from ``task.cancel()`` to the ``CancelledError``, on a
query that waits for the stalled server.
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "python")]

import uvloop  # noqa: E402

import korvelproto  # noqa: E402
import korvelproto.aio  # noqa: E402
from korvelproto.testing import OK_HEAD, ReferenceServer, Reply  # noqa: E402
from module_compare import responses  # noqa: E402

TICK = 0.001


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


async def lag_while(read) -> list[float]:
    """How late (s) each tick of a 1 ms ticker woke up while ``read()`` ran."""
    late: list[float] = []
    done = asyncio.Event()

    async def ticker() -> None:
        while not done.is_set():
            start = time.perf_counter()
            await asyncio.sleep(TICK)
            late.append(time.perf_counter() - start - TICK)

    ticking = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    await read()
    done.set()
    await ticking
    return late


async def loop_lag(server: ReferenceServer, reads: int) -> dict[str, list[float]]:
    async with korvelproto.aio.connect(server.host, server.port) as client:
        await client.query_arrow("numbers")  # warm-up: pages and caches

        async def read_async() -> None:
            for _ in range(reads):
                await client.query_arrow("numbers")

        asynchronous = await lag_while(read_async)
    with korvelproto.connect(server.host, server.port) as blocking:
        async def read_blocking() -> None:
            for _ in range(reads):
                blocking.query_arrow("numbers")
                await asyncio.sleep(0)

        on_the_loop = await lag_while(read_blocking)
    return {"AsyncClient": asynchronous, "Client called on the loop": on_the_loop}


async def round_trips(server: ReferenceServer, trips: int) -> dict[str, list[float]]:
    def timed_blocking(client: korvelproto.Client) -> list[float]:
        times = []
        for _ in range(trips):
            start = time.perf_counter()
            client.query("one_row")
            times.append(time.perf_counter() - start)
        return times

    async with korvelproto.aio.connect(server.host, server.port) as client:
        await client.query("one_row")
        asynchronous = []
        for _ in range(trips):
            start = time.perf_counter()
            await client.query("one_row")
            asynchronous.append(time.perf_counter() - start)
    loop = asyncio.get_running_loop()
    with korvelproto.connect(server.host, server.port) as blocking:
        on_a_thread = await asyncio.to_thread(timed_blocking, blocking)
        in_executor = []
        for _ in range(trips):
            start = time.perf_counter()
            await loop.run_in_executor(None, blocking.query, "one_row")
            in_executor.append(time.perf_counter() - start)
    return {"AsyncClient.query": asynchronous, "Client.query (plain thread)": on_a_thread,
            "Client.query in the default executor": in_executor}


async def cancel_times(server: ReferenceServer, cancels: int) -> list[float]:
    one_row = responses(1, 1)["one_row"]
    times = []
    async with korvelproto.aio.connect(server.host, server.port) as client:
        for _ in range(cancels):
            server.clear()
            server.set_default(one_row, stall_after=len(OK_HEAD))
            task = asyncio.ensure_future(client.query("stalled"))
            await asyncio.to_thread(server.wait_for_requests, 1)
            start = time.perf_counter()
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                times.append(time.perf_counter() - start)
    return times


async def measure(server: ReferenceServer, args: argparse.Namespace) -> dict[str, object]:
    return {"lag": await loop_lag(server, args.reads), "trips": await round_trips(server, args.trips),
            "cancel": await cancel_times(server, args.cancels)}


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f}"


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.0f}"


def report(figures: dict[str, dict]) -> None:
    print("| loop lag of a 1 ms ticker while 2,000,000 rows are read (ms) | loop | p50 | p99 | max |")
    print("|---|---|---:|---:|---:|")
    for loop, measured in figures.items():
        for reader, late in measured["lag"].items():
            print(f"| {reader} | {loop} | {ms(percentile(late, 0.5))} | {ms(percentile(late, 0.99))} | {ms(max(late))} |")
    print()
    print("| one-row round trip (us) | loop | median | p99 |")
    print("|---|---|---:|---:|")
    for loop, measured in figures.items():
        for caller, times in measured["trips"].items():
            print(f"| {caller} | {loop} | {us(statistics.median(times))} | {us(percentile(times, 0.99))} |")
    print()
    print("| cancel of a query waiting for a stalled server (ms) | loop | median | max |")
    print("|---|---|---:|---:|")
    for loop, measured in figures.items():
        times = measured["cancel"]
        print(f"| task.cancel() to CancelledError | {loop} | {ms(statistics.median(times))} | {ms(max(times))} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=10)
    parser.add_argument("--trips", type=int, default=2000)
    parser.add_argument("--cancels", type=int, default=50)
    args = parser.parse_args()
    figures = {}
    replies = {query: Reply(reply) for query, reply in responses().items()}
    with ReferenceServer() as server:
        for name, run in (("asyncio", asyncio.run), ("uvloop", uvloop.run)):
            server.clear()
            server.add_results(replies)
            figures[name] = run(measure(server, args))
    report(figures)


if __name__ == "__main__":
    main()

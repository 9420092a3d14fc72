"""Waits that never hold the interpreter: the figures of threads, time limits, cancel and Ctrl-C.

Usage: python3 reliability/waits.py [--trials N] (scripts/waits builds the module and runs it).
Against the reference server in its own process:
- 8 threads, each running a query that the server stalls for 1 s: the time until all are done;
- a thread ticking every 10 ms while another thread's query is stalled 2 s: its ticks, against the
  same thread's ticks over 2 s with no query running;
- timeout=1 against a server that never answers, in a worker thread: when it raises, and the ticks
  of the main thread meanwhile;
- cancel() from another thread on a stalled query: the time from the call to QueryCancelledError;
- Ctrl-C (SIGINT from another process) on a stalled query and on one receiving a large result
  without pause: the time from the signal to KeyboardInterrupt.
Exits with 1 when a call ends in anything but what it must.
"""

import argparse
import statistics
import sys
import threading
import time

import korvelproto
from korvelproto.testing import OK_HEAD, Column, Kind, ReferenceServer, TypeCode, http_response, result_packets, \
    result_response

from interrupter import Interrupter

STALL_AFTER = len(OK_HEAD) + 4
ROWS = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2, 3])]])
_BIG = result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(65536)))]], max_payload=1 << 19)
# Head and schema, then the same 512 KiB DATA packets for as long as the client reads.
FLOOD_HEAD = http_response(_BIG[:1], last_chunk=False)
FLOOD = http_response(_BIG[1:2], head=b"", last_chunk=False)


def wait_for(condition, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the awaited event did not happen")
        time.sleep(0.001)


class Ticker(threading.Thread):
    """Counts 10 ms sleeps until stopped."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.ticks = 0
        self._halt = threading.Event()

    def run(self) -> None:
        while not self._halt.is_set():
            time.sleep(0.01)
            self.ticks += 1

    def stop(self) -> int:
        self._halt.set()
        self.join()
        return self.ticks


def ticks_over(seconds: float) -> int:
    ticker = Ticker()
    ticker.start()
    time.sleep(seconds)
    return ticker.stop()


def percentiles(values: list[float]) -> str:
    ms = sorted(value * 1000 for value in values)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"median {statistics.median(ms):.1f} ms, p99 {p99:.1f} ms, max {ms[-1]:.1f} ms ({len(ms)} cases)"


def concurrent_stalls(server: ReferenceServer) -> str:
    server.set_default(ROWS, stall_after=STALL_AFTER, stall_seconds=1.0)
    clients = [korvelproto.connect(server.host, server.port) for _ in range(8)]
    threads = [threading.Thread(target=client.query, args=("q",)) for client in clients]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    for client in clients:
        client.close()
    return f"8 threads, each a query stalled 1 s: all done in {elapsed:.3f} s (target <= 1.3 s)"


def ticks_during_stall(server: ReferenceServer) -> str:
    baseline = ticks_over(2.0)
    server.set_default(ROWS, stall_after=STALL_AFTER, stall_seconds=2.0)
    with korvelproto.connect(server.host, server.port) as client:
        ticker = Ticker()
        ticker.start()
        worker = threading.Thread(target=client.query, args=("q",))
        worker.start()
        worker.join()
        ticks = ticker.stop()
    return (f"ticker thread (10 ms) while another thread's query is stalled 2 s: {ticks} ticks, "
            f"{100 * ticks / baseline:.0f} % of its {baseline} ticks over 2 s alone (target >= 90 %)")


def timeout_in_worker(server: ReferenceServer) -> str:
    server.set_default(ROWS, stall_after=0)
    outcome = {}
    with korvelproto.connect(server.host, server.port, timeout=1) as client:
        def run() -> None:
            started = time.monotonic()
            try:
                client.query("q")
            except korvelproto.QueryTimeoutError:
                outcome["seconds"] = time.monotonic() - started
        ticker = Ticker()
        ticker.start()
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        ticks = ticker.stop()
    server.release()
    if "seconds" not in outcome:
        raise AssertionError("timeout=1 did not raise QueryTimeoutError")
    return (f"timeout=1 against a silent server, in a worker thread: raised after {outcome['seconds']:.3f} s "
            f"(target 1.0 to 1.2 s); the main thread ticked {ticks} times meanwhile")


def cancel_latency(server: ReferenceServer, trials: int) -> str:
    latencies = []
    with korvelproto.connect(server.host, server.port) as client:
        for _ in range(trials):
            server.clear()
            server.set_default(ROWS, stall_after=STALL_AFTER)
            ended = {}

            def run() -> None:
                try:
                    client.query("q")
                except korvelproto.QueryCancelledError:
                    ended["at"] = time.monotonic()
            worker = threading.Thread(target=run)
            worker.start()
            wait_for(lambda: len(server.requests()) == 1)
            time.sleep(0.005)  # let the query settle into its wait
            called = time.monotonic()
            client.cancel()
            worker.join()
            if "at" not in ended:
                raise AssertionError("cancel() did not end the query with QueryCancelledError")
            latencies.append(ended["at"] - called)
    return f"cancel() from another thread on a stalled query: {percentiles(latencies)} (target p99 < 50 ms)"


def ctrl_c_latency(server: ReferenceServer, trials: int, flood: bool) -> str:
    latencies = []
    with Interrupter() as interrupter, korvelproto.connect(server.host, server.port) as client:
        for trial in range(trials):
            server.clear()
            if flood:
                server.set_default(FLOOD_HEAD, endless=FLOOD)
            else:
                server.set_default(ROWS, stall_after=STALL_AFTER)
            delay = 0.05 + 0.25 * trial / trials
            latencies.append(interrupter.time_to_interrupt(lambda: client.query("q"), delay))
    what = "a query receiving 512 KiB packets without pause" if flood else "a stalled query"
    return f"Ctrl-C on {what}: {percentiles(latencies)} (target p99 < 200 ms)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=100, help="cases of each latency")
    args = parser.parse_args()
    try:
        with ReferenceServer() as server:
            print(concurrent_stalls(server))
            server.clear()
            print(ticks_during_stall(server))
            server.clear()
            print(timeout_in_worker(server))
            server.clear()
            print(cancel_latency(server, args.trials))
            print(ctrl_c_latency(server, args.trials, flood=False))
            print(ctrl_c_latency(server, max(1, args.trials // 5), flood=True))
    except AssertionError as error:
        print(f"FAILED: {error}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Soak: many queries on one connection, and many connect/query/disconnect cycles, with the process's
resident memory (/proc/self/statm) and open descriptors (/proc/self/fd) sampled every 1,000 queries.

Usage: python3 reliability/soak.py [--queries N] [--cycles N] [--failures N] [--every N]
(scripts/soak builds the module and runs it with 100,000 queries, 10,000 cycles and 10,000 queries
that fail in their second batch).
"""

import argparse
import os
import sys
import time
from dataclasses import dataclass, field

from _korvelproto import KorvelProtoClient
from korvelproto.testing import ReferenceServer

from workload import QUERY, SOAK, SOAK_EXPECTED, batch_ends, difference

_PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@dataclass
class Sample:
    done: int  # queries or cycles completed when sampled
    resident: int
    descriptors: int


@dataclass
class SoakRun:
    samples: list[Sample] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    seconds: float = 0.0

    def growth(self, start: int, end: int) -> tuple[int, int]:
        """Growth of resident bytes and descriptors between the samples taken after ``start`` and
        ``end`` queries or cycles."""
        by_count = {sample.done: sample for sample in self.samples}
        first, last = by_count[start], by_count[end]
        return last.resident - first.resident, last.descriptors - first.descriptors


def _check(run: SoakRun, index: int, result: dict) -> None:
    # Every result's row count, and every value of every 1,000th, so checking costs little time.
    if index % 1000 == 0:
        wrong = difference(result, SOAK_EXPECTED)
    else:
        wrong = None if len(result["data"]["n"]) == len(SOAK_EXPECTED["data"]["n"]) else "wrong row count"
    if wrong:
        run.problems.append(f"{index}: {wrong}")


def _soak(count: int, every: int, one_step) -> SoakRun:
    run = SoakRun()
    started = time.monotonic()
    run.samples.append(Sample(0, resident_bytes(), open_descriptors()))
    for index in range(1, count + 1):
        try:
            one_step(run, index)
        except Exception as error:
            run.problems.append(f"{index}: {type(error).__name__} {error}")
            if len(run.problems) > 20:
                break
        if index % every == 0:
            run.samples.append(Sample(index, resident_bytes(), open_descriptors()))
    run.seconds = time.monotonic() - started
    return run


def query_soak(server: ReferenceServer, queries: int, every: int = 1000) -> SoakRun:
    """``queries`` queries on one connection."""
    server.set_default(SOAK)
    client = KorvelProtoClient(server.host, server.port_text)
    client.connect()

    def one_query(run: SoakRun, index: int) -> None:
        _check(run, index, client.query(QUERY))

    try:
        return _soak(queries, every, one_query)
    finally:
        client.disconnect()


def cycle_soak(server: ReferenceServer, cycles: int, every: int = 1000) -> SoakRun:
    """``cycles`` times: a new client connects, queries, disconnects and is dropped."""
    server.set_default(SOAK)

    def one_cycle(run: SoakRun, index: int) -> None:
        client = KorvelProtoClient(server.host, server.port_text)
        client.connect()
        _check(run, index, client.query(QUERY))
        client.disconnect()

    return _soak(cycles, every, one_cycle)


def failure_soak(server: ReferenceServer, failures: int, every: int = 1000) -> SoakRun:
    """``failures`` queries on one client whose connection ends in the middle of the second batch,
    each followed by reconnecting: what the first batch left behind must not pile up."""
    first, second = batch_ends(SOAK)
    cut = (first + second) // 2
    server.set_default(SOAK, close_after=cut)
    client = KorvelProtoClient(server.host, server.port_text)

    def one_failure(run: SoakRun, index: int) -> None:
        client.connect()
        try:
            client.query(QUERY)
            run.problems.append(f"{index}: a result from a cut response")
        except RuntimeError as error:
            if str(error) != "Connection closed mid-chunk":
                run.problems.append(f"{index}: {error}")

    try:
        return _soak(failures, every, one_failure)
    finally:
        client.disconnect()


def _print_run(title: str, run: SoakRun, start: int) -> None:
    print(f"\n{title}: {run.samples[-1].done} in {run.seconds:.1f} s, {len(run.problems)} problems")
    print("  done       resident MiB  descriptors")
    for sample in run.samples:
        print(f"  {sample.done:9d}  {sample.resident / 2**20:12.1f}  {sample.descriptors:11d}")
    end = run.samples[-1].done
    start = next((sample.done for sample in run.samples if sample.done >= start), end)
    if end > start:
        resident, descriptors = run.growth(start, end)
        print(f"  growth from {start} to {end}: {resident / 2**20:+.2f} MiB resident "
              f"({resident / (end - start):+.1f} bytes each), {descriptors:+d} descriptors")
    for problem in run.problems[:20]:
        print("  PROBLEM", problem)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--cycles", type=int, default=10_000)
    parser.add_argument("--failures", type=int, default=10_000, help="queries cut in their second batch")
    parser.add_argument("--every", type=int, default=1000, help="sample every N queries or cycles")
    args = parser.parse_args()
    with ReferenceServer() as server:
        queries = query_soak(server, args.queries, args.every)
        cycles = cycle_soak(server, args.cycles, args.every)
        failures = failure_soak(server, args.failures, args.every)
    _print_run("queries on one connection", queries, start=min(10_000, args.queries // 10))
    _print_run("connect/query/disconnect cycles", cycles, start=min(1_000, args.cycles // 10))
    _print_run("queries cut in their second batch, each followed by reconnecting", failures,
               start=min(1_000, args.failures // 10))
    return 1 if queries.problems or cycles.problems or failures.problems else 0


if __name__ == "__main__":
    sys.exit(main())

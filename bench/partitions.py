"""Scaling of a partitioned read: korvelproto.read_arrow over k connections (k = 1, 2, 4, 8, up to
the cores this process may use) against one connection, for numbers and for texts; the target is
at least 0.75 k times one connection's throughput, up to where the server or memory bandwidth is
the limit.

The result is cut into 120 partitions (so that every k reads whole parts evenly: 120 is divisible
by 1, 2, 3, 4, 5, 6, 8, 10, 12, 15), each a contiguous slice of the rows, served by
``partition_server.PartitionServer``: one server process per connection. Each round times one
``read_arrow`` of every k, the k in turn; the median of the rounds counts. Beside the throughput
the table shows the client process's CPU time per wall second (how many cores it kept busy) and
the busiest server process's (a server at 1.0 is the limit). Prints a table; with --write it also
puts it into bench/RESULTS.md under its own heading ("## Partitioned reads"), after the analysis.

Usage: python3 bench/partitions.py [--scale F] [--rounds N] [--connections 1,2,4,8] [--write]
       (needs _korvelproto and korvelproto importable, with pyarrow and numpy)
"""

import argparse
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import korvelproto  # noqa: E402
from korvelproto.testing import Column, Kind, TypeCode, result_response  # noqa: E402

from partition_server import PartitionServer, cpu_seconds  # noqa: E402
from results_file import write_section  # noqa: E402
from shapes import short_texts  # noqa: E402

PARTS = 120
HEADING = "## Partitioned reads"
RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")
TARGET = 0.75


def numbers(rng: np.random.Generator, rows: int) -> list[list[Column]]:
    x = rng.integers(-(1 << 62), 1 << 62, rows, dtype=np.int64)
    y = rng.standard_normal(rows)
    return [[Column("x", TypeCode.LONG, Kind.VECTOR, x[part]), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y[part])]
            for part in _slices(rows)]


def texts(rng: np.random.Generator, rows: int) -> list[list[Column]]:
    values = short_texts(rng, rows)
    return [[Column("t", TypeCode.STRING, Kind.VECTOR, values[part])] for part in _slices(rows)]


def _slices(rows: int) -> list[slice]:
    bounds = np.linspace(0, rows, PARTS + 1).astype(int)
    return [slice(start, end) for start, end in zip(bounds[:-1], bounds[1:])]


SHAPES = {
    "numbers": ("int64 + float64", 60_000_000, numbers),
    "texts": ("texts of 4 to 32 bytes", 20_000_000, texts),
}


def build(scale: float) -> tuple[dict[bytes, bytes], dict[str, tuple[str, int, int, korvelproto.Partitions]]]:
    """Every shape's partition responses (by query) and, per shape, its title, rows, wire bytes and parts."""
    rng = np.random.default_rng(20270103)
    responses: dict[bytes, bytes] = {}
    shapes = {}
    for name, (title, full_rows, make) in SHAPES.items():
        rows = max(PARTS, int(full_rows * scale))
        queries = [f"bench:{name}:{index}" for index in range(PARTS)]
        for query, columns in zip(queries, make(rng, rows)):
            responses[query.encode()] = result_response([columns], time=0.001)
        wire = sum(len(responses[query.encode()]) for query in queries)
        shapes[name] = (f"{rows:,} {title}", rows, wire, korvelproto.Partitions(queries))
    return responses, shapes


def measure(settings: korvelproto.ConnectionSettings, partitions: korvelproto.Partitions, k: int,
            server: PartitionServer, rows: int) -> dict[str, object]:
    """One timed read over k connections: wall seconds, client CPU seconds and each server
    process's CPU seconds (summed over the rounds later: /proc counts in ticks of 10 ms)."""
    servers_before = [cpu_seconds(pid) for pid in server.worker_pids]
    client_before = _own_cpu()
    pressure_before = cpu_pressure()
    start = time.perf_counter()
    table = korvelproto.read_arrow(settings, partitions, connections=k)
    seconds = time.perf_counter() - start
    pressure = cpu_pressure() - pressure_before
    client = _own_cpu() - client_before
    servers = [cpu_seconds(pid) - before for pid, before in zip(server.worker_pids, servers_before)]
    if table.num_rows != rows:
        raise RuntimeError(f"read {table.num_rows} rows over {k} connections, not {rows}")
    del table
    return {"seconds": seconds, "client": client, "servers": servers, "pressure": pressure}


def cpu_pressure() -> float:
    """Seconds so far in which some task of the machine waited for a core (/proc/pressure/cpu)."""
    try:
        with open("/proc/pressure/cpu") as pressure:
            return int(pressure.readline().rsplit("total=", 1)[1]) / 1e6
    except (OSError, IndexError, ValueError):
        return float("nan")


def _own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run(scale: float, rounds: int, counts: list[int]) -> tuple[dict, dict, dict]:
    responses, shapes = build(scale)
    results: dict[str, dict[int, list[dict[str, object]]]] = {name: {k: [] for k in counts} for name in shapes}
    loops: dict[str, list[float]] = {name: [] for name in shapes}
    with PartitionServer(responses, max(counts)) as server:
        del responses  # the server's processes hold their own (shared) copy
        settings = korvelproto.ConnectionSettings(server.host, server.port, commit="1", timeout=600)
        for name, (_title, rows, _wire, partitions) in shapes.items():
            measure(settings, partitions, max(counts), server, rows)  # warm-up, not counted
            for _ in range(rounds):
                for k in counts:
                    results[name][k].append(measure(settings, partitions, k, server, rows))
                loops[name].append(kept_client_loop(settings, partitions))
    return shapes, results, loops


def kept_client_loop(settings: korvelproto.ConnectionSettings, partitions: korvelproto.Partitions) -> float:
    """Seconds of one kept client's query_arrow of every part in turn: the one-connection path."""
    with settings.connect() as client:
        start = time.perf_counter()
        for part in partitions:
            client.query_arrow(part.cypher)
        return time.perf_counter() - start


def section(shapes: dict, results: dict, loops: dict, counts: list[int], rounds: int) -> str:
    cores = korvelproto.partitioned_read.available_cores()
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    lines = [HEADING, "",
             f"Latest run of `python3 bench/partitions.py --write` ({platform.machine()}, {cores} cores this "
             f"process may use, of {os.cpu_count()}; Python {platform.python_version()}, commit {_commit()}; "
             f"load average before the run {load}; median of {rounds} rounds): `read_arrow` of {PARTS} "
             "partitions over k connections, one server process per connection. MB/s is wire bytes over "
             "the wall time; \"vs 1\" the throughput over that of one connection (target: at least "
             f"{TARGET} k); the CPU columns are CPU seconds per wall second, over all rounds, of the "
             "client process, of the busiest server process and of all server processes together; CPU pressure "
             "the share of the wall time in which some task of the machine waited for a core "
             "(/proc/pressure/cpu, \"some\").", ""]
    for name, (title, _rows, wire, _parts) in shapes.items():
        lines += [f"{name} ({title}, {wire / 1e6:,.0f} MB on the wire):", "",
                  "| k | median time | MB/s | vs 1 | target | client CPU | busiest server CPU | all servers CPU | "
                  "CPU pressure |",
                  "|---:|---:|---:|---:|---|---:|---:|---:|---:|"]
        one = statistics.median(sample["seconds"] for sample in results[name][1])
        for k in counts:
            samples = results[name][k]
            seconds = statistics.median(sample["seconds"] for sample in samples)
            ratio = one / seconds
            verdict = "met" if ratio >= TARGET * k else f"missed (needs {TARGET * k:.2f})"
            wall = sum(sample["seconds"] for sample in samples)
            client = sum(sample["client"] for sample in samples) / wall
            per_server = [sum(times) / wall for times in zip(*(sample["servers"] for sample in samples))]
            lines.append(f"| {k} | {seconds * 1e3:,.1f} ms | {wire / seconds / 1e6:,.0f} | {ratio:.2f} | {verdict} | "
                         f"{client:.2f} | {max(per_server):.2f} | {sum(per_server):.2f} | "
                         f"{sum(sample['pressure'] for sample in samples) / wall:.2f} |")
        kept = statistics.median(loops[name])
        lines += ["", f"One kept client's `query_arrow` of the {PARTS} parts in turn (storage reused from one "
                  f"query to the next): {kept * 1e3:,.1f} ms, {wire / kept / 1e6:,.0f} MB/s.", ""]
    return "\n".join(lines)


def _commit() -> str:
    done = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                          cwd=os.path.dirname(RESULTS))
    return done.stdout.strip() or "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full row counts")
    parser.add_argument("--rounds", type=int, default=5)
    cores = korvelproto.partitioned_read.available_cores()
    default = sorted({k for k in (1, 2, 4, 8) if k <= cores} | {cores})
    parser.add_argument("--connections", default=",".join(map(str, default)), help="the k to run, comma-separated")
    parser.add_argument("--write", action="store_true", help="write the table into bench/RESULTS.md")
    args = parser.parse_args()
    counts = sorted({1} | {int(k) for k in args.connections.split(",")})
    shapes, results, loops = run(args.scale, args.rounds, counts)
    text = section(shapes, results, loops, counts, args.rounds)
    print(text)
    if args.write:
        write_section(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

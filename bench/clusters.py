"""Reads of 8 partitions of a 10 M row numeric result on Ray and on Dask, against read_arrow on the
same machine.

The result (10,000,000 rows of int64 + float64, 160 MB of values) is cut into 8 partitions of
contiguous rows, each sent in batches of 250,000 rows by ``partition_server.PartitionServer``
(one server process per connection). Ray (``ray.init(num_cpus=W)``) and Dask (a
``distributed.LocalCluster`` of W worker processes of one thread) are started once, on loopback,
and warmed up by one read each; then each round times every reader once, in turn:

- ``read_arrow``: ``korvelproto.read_arrow`` over 8 connections, one ``pyarrow.Table`` in this
  process;
- ``query_arrow x 8``: the 8 partitions one after another over one connection (what one client
  does without a partitioned read);
- ``Ray materialize``: ``korvelproto.ray.read_cypher(...).materialize()``, the blocks in Ray's
  object store; ``Ray to driver``: the same, then every block fetched into one table here;
- ``Dask persist``: ``korvelproto.dask.read_cypher(...).persist()`` waited for, the frames in the
  workers' memory; ``Dask compute``: ``.compute()``, one pandas frame here;
- ``read_arrow + pandas``: ``read_arrow`` then ``query_df``'s conversion, the reference for
  ``Dask compute``.

Every time includes what the reader does before its first byte (Ray's and Dask's planning, the
schema asked on the driver). The median and the minimum of the rounds are reported, with each
reader's median against ``read_arrow``'s. Prints a table; with --write it also puts it into
bench/RESULTS.md under its own heading ("## Reads on Ray and Dask"), after the analysis.

Usage: python3 bench/clusters.py [--rounds N] [--workers W] [--scale F] [--write]
       (needs _korvelproto and korvelproto importable, with ray[data], dask[distributed], pyarrow)
"""

import argparse
import logging
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

# Ray's processes listen and talk on loopback only (Ray takes the machine's address unless told it
# is no cluster); set before Ray is imported, inherited by every process it starts.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import distributed  # noqa: E402
import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402
import ray  # noqa: E402
import ray.data  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _korvelproto  # noqa: E402
import korvelproto  # noqa: E402
import korvelproto.dask  # noqa: E402
import korvelproto.ray  # noqa: E402
from korvelproto.partitioned_read import available_cores  # noqa: E402
from korvelproto.table_conversion import table_to_pandas  # noqa: E402
from korvelproto.testing import Column, Kind, TypeCode, result_response  # noqa: E402
from partition_server import PartitionServer  # noqa: E402
from results_file import write_section  # noqa: E402

PARTS = 8
ROWS = 10_000_000
BATCH_ROWS = 250_000
HEADING = "## Reads on Ray and Dask"


class Result:
    """One result cut into partitions: their queries, the rows, the wire bytes and the sum of x."""

    def __init__(self, name: str, rows: int, rng: np.random.Generator) -> None:
        self.rows = rows
        x = rng.integers(-(1 << 40), 1 << 40, rows, dtype=np.int64)
        y = rng.standard_normal(rows)
        bounds = np.linspace(0, rows, PARTS + 1).astype(int)
        self.responses = {}
        for index, (start, end) in enumerate(zip(bounds[:-1], bounds[1:])):
            batches = [[Column("x", TypeCode.LONG, Kind.VECTOR, x[low:min(low + BATCH_ROWS, end)]),
                        Column("y", TypeCode.DOUBLE, Kind.VECTOR, y[low:min(low + BATCH_ROWS, end)])]
                       for low in range(start, end, BATCH_ROWS)]
            self.responses[f"bench:{name}:{index}".encode()] = result_response(batches, time=0.001)
        self.partitions = korvelproto.Partitions([f"bench:{name}:{index}" for index in range(PARTS)])
        self.wire = sum(map(len, self.responses.values()))
        self.expected = (rows, int(x.sum()))


def readers(settings: korvelproto.ConnectionSettings, partitions: korvelproto.Partitions) -> dict[str, tuple]:
    """Each reader as (the timed read, which returns what it read; the untimed check of that,
    which returns its rows and its sum of x)."""
    def read_arrow() -> pa.Table:
        return korvelproto.read_arrow(settings, partitions)

    def sequential() -> list[pa.Table]:
        with settings.connect() as client:
            return [client.query_arrow(part.cypher, part.params) for part in partitions]

    def ray_materialized() -> ray.data.Dataset:
        return korvelproto.ray.read_cypher(settings, partitions).materialize()

    def ray_to_driver() -> pa.Table:
        return pa.concat_tables(ray.get(ray_materialized().to_arrow_refs()))

    def dask_persisted():
        frame = korvelproto.dask.read_cypher(settings, partitions).persist()
        distributed.wait(frame)
        return frame

    def dask_computed():
        return korvelproto.dask.read_cypher(settings, partitions).compute()

    def arrow_to_pandas():
        return table_to_pandas(read_arrow())

    def table_sums(table: pa.Table) -> tuple[int, int]:
        return table.num_rows, pc.sum(table.column("x")).as_py()

    def frame_sums(frame) -> tuple[int, int]:
        return len(frame), int(frame.x.sum())

    return {"read_arrow": (read_arrow, table_sums),
            "query_arrow x 8": (sequential, lambda tables: table_sums(pa.concat_tables(tables))),
            "Ray materialize": (ray_materialized, lambda dataset: (dataset.count(), dataset.sum("x"))),
            "Ray to driver": (ray_to_driver, table_sums),
            "Dask persist": (dask_persisted, lambda frame: (len(frame), int(frame.x.sum().compute()))),
            "Dask compute": (dask_computed, frame_sums),
            "read_arrow + pandas": (arrow_to_pandas, frame_sums)}


def timed(name: str, read, check, expected: tuple[int, int]) -> float:
    """Seconds of one read to its result, which is checked afterwards (untimed) and dropped."""
    start = time.perf_counter()
    result = read()
    seconds = time.perf_counter() - start
    if check(result) != expected:
        raise RuntimeError(f"{name} read {check(result)} (rows, sum of x), not {expected}")
    return seconds


def run(rows: int, rounds: int, workers: int) -> tuple[dict[str, dict[str, list[float]]], Result]:
    """Every reader's times for the result and for one of a row per partition (what a read costs
    whatever its size)."""
    rng = np.random.default_rng(20270103)
    results = {"full": Result("clusters", rows, rng), "tiny": Result("clusters-tiny", PARTS, rng)}
    responses = {query: reply for result in results.values() for query, reply in result.responses.items()}
    with PartitionServer(responses, PARTS + 1) as server, tempfile.TemporaryDirectory(prefix="ray") as folder, \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                     local_directory=folder) as cluster, distributed.Client(cluster):
        del responses  # the server's processes hold their own copy
        for result in results.values():
            result.responses.clear()
        ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False, logging_level=logging.ERROR,
                 _temp_dir=folder)
        logging.getLogger("ray.data").setLevel(logging.ERROR)
        ray.data.DataContext.get_current().enable_progress_bars = False
        try:
            settings = korvelproto.ConnectionSettings(server.host, server.port, commit="1", timeout=600)
            calls = {size: readers(settings, result.partitions) for size, result in results.items()}
            times: dict[str, dict[str, list[float]]] = {size: {name: [] for name in calls[size]} for size in calls}
            for size, by_name in calls.items():  # warm-up: the engines' worker processes and imports
                for name, (read, check) in by_name.items():
                    timed(name, read, check, results[size].expected)
            for _ in range(rounds):
                for size, by_name in calls.items():
                    for name, (read, check) in by_name.items():
                        times[size][name].append(timed(name, read, check, results[size].expected))
        finally:
            ray.shutdown()
    return times, results["full"]


def section(times: dict[str, dict[str, list[float]]], result: Result, rounds: int, workers: int) -> str:
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    versions = f"Ray {ray.__version__}, Dask {distributed.__version__}, pyarrow {pa.__version__}"
    module = os.path.relpath(_korvelproto.__file__, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    lines = [HEADING, "",
             f"Latest run of `python3 bench/clusters.py --write` ({platform.machine()}, {available_cores()} cores "
             f"this process may use, of {os.cpu_count()}, shared with other work: load average at the end "
             f"{load}; Python {platform.python_version()}, {versions}, the module {module}; commit {_commit()}; "
             f"median and minimum of {rounds} rounds after a warm-up): {result.rows:,} rows of int64 + float64 "
             f"({result.wire / 1e6:,.0f} MB on the wire) in {PARTS} partitions of contiguous rows, batches of "
             f"{BATCH_ROWS:,} rows, one server process per connection; Ray with {workers} CPUs and Dask with "
             f"{workers} worker processes of one thread each, both on this machine. \"vs read_arrow\" is the "
             "reader's median time over `read_arrow`'s; \"8 rows\" the median time of the same read of a "
             "result of one row per partition, what the reader costs whatever the size.", "",
             "| reader | where the result is | median | minimum | MB/s | vs read_arrow | 8 rows |",
             "|---|---|---:|---:|---:|---:|---:|"]
    where = {"read_arrow": "one table here", "query_arrow x 8": "8 tables here",
             "Ray materialize": "Ray's object store", "Ray to driver": "one table here",
             "Dask persist": "the workers' memory", "Dask compute": "one pandas frame here",
             "read_arrow + pandas": "one pandas frame here"}
    full, tiny = times["full"], times["tiny"]
    reference = statistics.median(full["read_arrow"])
    for name, samples in full.items():
        median = statistics.median(samples)
        lines.append(f"| {name} | {where[name]} | {median * 1e3:,.0f} ms | {min(samples) * 1e3:,.0f} ms | "
                     f"{result.wire / median / 1e6:,.0f} | {median / reference:.2f} | "
                     f"{statistics.median(tiny[name]) * 1e3:,.1f} ms |")
    return "\n".join(lines) + "\n\n" + reading(times, result) + "\n"


def reading(times: dict[str, dict[str, list[float]]], result: Result) -> str:
    """What the figures say, in their own numbers: each engine's cost whatever the size, and the
    throughput beyond it."""
    def median(size: str, name: str) -> float:
        return statistics.median(times[size][name])

    def beyond(name: str) -> str:
        extra = median("full", name) - median("tiny", name)
        return f"{result.wire / extra / 1e6:,.0f} MB/s" if extra > 0 else "no measurable time"

    return (f"`read_arrow` reads the 8 partitions on native threads of this process and builds the table where "
            f"it is used. Ray takes {median('full', 'Ray materialize') / median('full', 'read_arrow'):.1f} times "
            f"as long: {median('tiny', 'Ray materialize') * 1e3:,.0f} ms of it is what a read costs on Ray "
            "whatever its size (the Dataset's plan, its tasks' scheduling on the workers, the schema asked "
            f"here), beyond which the blocks reach Ray's object store at {beyond('Ray materialize')}; taking "
            "them into this process adds little, since they are read from the object store on the same "
            f"machine. Dask's persist takes {median('full', 'Dask persist') / median('full', 'read_arrow'):.1f} "
            f"times as long ({median('tiny', 'Dask persist') * 1e3:,.0f} ms whatever the size, then "
            f"{beyond('Dask persist')}, each worker reading its partitions into its own memory as `query_df` "
            "converts them); its compute adds the way of the frames to this process through Dask "
            f"(its transport and the joining of the partitions into one frame: {beyond('Dask compute')} "
            "beyond its fixed cost), where "
            f"`read_arrow` with the same conversion takes {median('full', 'read_arrow + pandas') * 1e3:,.0f} ms. "
            "What the engines' cost buys is rows that stay on the cluster for its own work; as a read on "
            "one machine, `read_arrow` is the faster.")


def _commit() -> str:
    done = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    return done.stdout.strip() or "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=min(PARTS, available_cores()),
                        help="Ray's CPUs and Dask's worker processes (default: 8, at most the cores)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the 10 M rows")
    parser.add_argument("--write", action="store_true", help="write the table into bench/RESULTS.md")
    args = parser.parse_args()
    times, result = run(max(PARTS, int(ROWS * args.scale)), args.rounds, args.workers)
    text = section(times, result, args.rounds, args.workers)
    print(text)
    if args.write:
        write_section(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

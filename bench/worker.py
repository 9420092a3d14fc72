"""A reader's own process: runs timed reads on command and reports times, page faults and peak memory.

Each reader lives in a separate process, so that one reader's allocator state, caches
and imports never help or hurt another; the controller sends it one command at a time over a pipe.
"""

import gc
import os
import resource
import time
import traceback

import numpy as np
import pyarrow as pa

from readers import ReaderUnavailable
from variants import make_reader


def worker_main(conn, variant: str, port: int, metas: dict, buffer_bytes: int) -> None:
    try:
        reader = make_reader(variant, port, buffer_bytes)
    except ReaderUnavailable as reason:
        conn.send(("unavailable", str(reason)))
        return
    except Exception:
        conn.send(("error", traceback.format_exc()))
        return
    conn.send(("ok", os.getpid()))
    commands = {"sample": sample, "latency": latency, "memory": memory}
    while True:
        command, args = conn.recv()
        if command == "stop":
            return
        if command == "rss":
            conn.send(("ok", {"rss": _status_bytes("VmRSS")}))
            continue
        try:
            value = commands[command](reader, metas[args[0]], *args[1:])
        except Exception:
            conn.send(("error", traceback.format_exc()))
        else:
            conn.send(("ok", value))


def sample(reader, meta) -> dict:
    """One timed read of the shape, with the page faults it took and its checksum verdict.

    A reader that checks its result while reading (the stream of the streamed shape) reports the
    times of those checks as ``untimed``; they are taken off.
    """
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = reader.read(meta)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    untimed_seconds, untimed_cpu = getattr(reader, "untimed", (0.0, 0.0))
    return {"seconds": seconds - untimed_seconds,
            "cpu": _cpu_seconds(after) - _cpu_seconds(before) - untimed_cpu,
            "minflt": after.ru_minflt - before.ru_minflt, "majflt": after.ru_majflt - before.ru_majflt,
            "ok": reader.check(result, meta)}


def latency(reader, meta, trips: int) -> dict:
    """``trips`` back-to-back round trips; percentiles of their latencies and the trip rate."""
    gc.collect()
    latencies = np.empty(trips)
    before = resource.getrusage(resource.RUSAGE_SELF)
    loop_start = time.perf_counter()
    for trip in range(trips):
        start = time.perf_counter()
        result = reader.read(meta)
        latencies[trip] = time.perf_counter() - start
    loop_seconds = time.perf_counter() - loop_start
    after = resource.getrusage(resource.RUSAGE_SELF)
    p50, p99 = np.percentile(latencies, [50, 99])
    return {"seconds": float(p50), "p99": float(p99), "trips_per_s": trips / loop_seconds,
            "cpu": (_cpu_seconds(after) - _cpu_seconds(before)) / trips,
            "minflt": (after.ru_minflt - before.ru_minflt) / trips,
            "majflt": (after.ru_majflt - before.ru_majflt) / trips, "ok": reader.check(result, meta)}


def memory(reader, meta) -> dict:
    """Peak resident memory gained while reading the shape and holding its result.

    Writing 5 to /proc/self/clear_refs sets the peak (VmHWM) back to the current resident size, so
    the peak read after the call is exactly the high-water mark of this read alone. For an Arrow
    table the table's own size (``nbytes``) is reported beside it.
    """
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    baseline = _status_bytes("VmRSS")
    result = reader.read(meta)
    peak = _status_bytes("VmHWM")
    table_bytes = result.nbytes if isinstance(result, pa.Table) else None
    return {"gained": peak - baseline, "baseline": baseline, "table_bytes": table_bytes,
            "ok": reader.check(result, meta)}


def _cpu_seconds(usage) -> float:
    """CPU time of the process, user and system, which other work on the machine hardly changes."""
    return usage.ru_utime + usage.ru_stime


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")

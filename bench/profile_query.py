#!/usr/bin/env python3
"""Profiling hook: runs only the native client's query (reader D) on one shape, in a loop.

    python3 bench/profile_query.py --shape numeric --iterations 20

It prints its pid once the shape is encoded and served, then loops; attach a profiler to that pid
so that the set-up is not profiled, e.g. (with the symbol build that bench/README.md shows):

    python3 bench/profile_query.py --module-dir build/bench-prof/pymodule --iterations 200 &
    perf record -g -p <pid> -- sleep 5 && perf report --children --parent='PyKorvelClient::query' -x

or run it under callgrind, collecting only inside the query (name the interpreter itself: when
``python3`` is a wrapper script, valgrind would stop at its exec):

    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*PyKorvelClient::query*' \\
        "$(python3 -c 'import sys; print(sys.executable)')" bench/profile_query.py \\
        --module-dir build/bench-prof/pymodule --shape text --scale 0.1 --iterations 3

The responses come from the reference server's own process, which valgrind does not trace. By
default the module built by bench/run.py in build/bench is used.
"""

import argparse
import os
import statistics
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", default="numeric",
                        help="a shape of bench/shapes.py, e.g. numeric, text_b64, numeric_4k or all_types")
    parser.add_argument("--iterations", type=int, default=20)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the benchmark's row counts")
    parser.add_argument("--module-dir", default=os.path.join(ROOT, "build", "bench", "pymodule"),
                        help="folder of the built _korvelproto module")
    args = parser.parse_args()

    paths = [os.path.abspath(args.module_dir), os.path.join(ROOT, "python")]
    sys.path[:0] = paths
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [os.environ.get("PYTHONPATH")] if p])
    from _korvelproto import KorvelProtoClient
    from korvelproto.testing import ReferenceServer
    from checks import data_checksum
    from shapes import build_shapes, register

    (shape,) = build_shapes(args.scale, [args.shape])
    with ReferenceServer(call_timeout=300) as server:
        meta = register(shape, server)
        del shape
        client = KorvelProtoClient(server.host, server.port_text)
        client.connect()
        if data_checksum(client.query(meta.query)["data"]) != meta.expected:
            print("the native client returned wrong values", file=sys.stderr)
            return 1
        print(f"pid {os.getpid()}: {args.iterations} queries of {meta.name} "
              f"({meta.wire_bytes / 1e6:,.1f} MB, {meta.packets:,} packets)", file=sys.stderr, flush=True)
        times, cpu_times = [], []
        for _ in range(args.iterations):
            start, cpu_start = time.perf_counter(), time.process_time()
            result = client.query(meta.query)
            times.append(time.perf_counter() - start)
            cpu_times.append(time.process_time() - cpu_start)
            del result
        median = statistics.median(times)
        print(f"median {median * 1e3:,.3f} ms, min {min(times) * 1e3:,.3f} ms, "
              f"{meta.wire_bytes / 1e6 / median:,.0f} MB/s; CPU median {statistics.median(cpu_times) * 1e3:,.3f} ms",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

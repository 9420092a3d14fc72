#!/usr/bin/env python3
"""Profiling hook: runs only the native client's query (reader D) on one shape, in a loop.

    python3 bench/profile_query.py --shape numeric --iterations 20

``--method query_arrow`` (or ``query_df``, ``query_polars``) loops that ``korvelproto.Client`` method
instead (readers E, E-pandas, E-polars); its perf parent is then ``PyResultStream``.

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
    parser.add_argument("--method", default="query", choices=["query", "query_arrow", "query_df", "query_polars"],
                        help="the native module's query (D) or a korvelproto.Client method (E, E-pandas, E-polars)")
    args = parser.parse_args()

    paths = [os.path.abspath(args.module_dir), os.path.join(ROOT, "python")]
    sys.path[:0] = paths
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [os.environ.get("PYTHONPATH")] if p])
    from korvelproto.testing import ReferenceServer
    from shapes import build_shapes, register

    (shape,) = build_shapes(args.scale, [args.shape])
    with ReferenceServer(call_timeout=300) as server:
        meta = register(shape, server)
        del shape
        run, checksum = _method(args.method, server, meta)
        if checksum(run(meta.query)) != meta.expected:
            print(f"{args.method} returned wrong values", file=sys.stderr)
            return 1
        print(f"pid {os.getpid()}: {args.iterations} queries of {meta.name} "
              f"({meta.wire_bytes / 1e6:,.1f} MB, {meta.packets:,} packets)", file=sys.stderr, flush=True)
        times, cpu_times = [], []
        for _ in range(args.iterations):
            start, cpu_start = time.perf_counter(), time.process_time()
            result = run(meta.query)
            times.append(time.perf_counter() - start)
            cpu_times.append(time.process_time() - cpu_start)
            del result
        median = statistics.median(times)
        print(f"median {median * 1e3:,.3f} ms, min {min(times) * 1e3:,.3f} ms, "
              f"{meta.wire_bytes / 1e6 / median:,.0f} MB/s; CPU median {statistics.median(cpu_times) * 1e3:,.3f} ms",
              file=sys.stderr)
    return 0


def _method(name: str, server, meta):
    """The timed call and the checksum of its result."""
    from _korvelproto import KorvelProtoClient
    from checks import arrow_checksum, data_checksum, frame_checksum

    if name == "query":
        client = KorvelProtoClient(server.host, server.port_text)
        client.connect()
        return client.query, lambda result: data_checksum(result["data"])
    import korvelproto

    client = korvelproto.Client(server.host, server.port_text).connect()
    if name == "query_arrow":
        return client.query_arrow, arrow_checksum
    return getattr(client, name), lambda frame: frame_checksum(frame, meta.arrow_schema)


if __name__ == "__main__":
    sys.exit(main())

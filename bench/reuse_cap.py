"""Query times against the client's reuse cap (reuse_bytes), for the benchmark shapes where reuse
matters: results of many batches and repeated queries of large ones.

Each (cap, shape, call) is timed in a fresh process: a client with that reuse_bytes runs the query
twice to warm up, then --repeats times; the median is its figure for the round. Rounds interleave the
caps so that load from elsewhere on the machine spreads over all of them; the best round counts.
Prints each shape's figure per cap relative to the largest cap, and what the client kept for reuse
after its queries under the largest cap: a cap of at least that much keeps everything that shape
reuses, so its queries run as under any larger cap.

Usage: python3 bench/reuse_cap.py [--scale F] [--rounds N] [--repeats N] [--caps MiB,MiB,...]
       [--shapes a,b] (needs _korvelproto and korvelproto importable)
"""

import argparse
import statistics
import subprocess
import sys
import time

from korvelproto.testing import ReferenceServer

from shapes import build_shapes, protocol_response

MIB = 1 << 20
DEFAULT_SHAPES = "numeric,numeric_b8,numeric_b64,text_b8,nullable_b8,embeddings_b8"
CALLS = ("query", "query_arrow")


def child(port: str, shape: str, call: str, cap_mib: int, repeats: int) -> None:
    import korvelproto

    client = korvelproto.connect("127.0.0.1", port, reuse_bytes=cap_mib * MIB)
    run = getattr(client, call)
    for _ in range(2):
        run(shape)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run(shape)
        times.append(time.perf_counter() - start)
        del result
    print(statistics.median(times), client._native.held_for_reuse())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--caps", default="0,64,128,256,512,1024", help="caps in MiB")
    parser.add_argument("--shapes", default=DEFAULT_SHAPES)
    parser.add_argument("--calls", default=",".join(CALLS))
    parser.add_argument("--child", nargs=4, metavar=("PORT", "SHAPE", "CALL", "CAP"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        port, shape, call, cap = args.child
        child(port, shape, call, int(cap), args.repeats)
        return 0
    caps = [int(cap) for cap in args.caps.split(",")]
    calls = args.calls.split(",")
    best: dict[tuple[str, str, int], float] = {}
    held: dict[tuple[str, str], int] = {}
    with ReferenceServer() as server:
        names = []
        for shape in build_shapes(args.scale, args.shapes.split(",")):
            server.add_result(shape.name, protocol_response(shape)[0])
            names.append(shape.name)
            del shape
        for _ in range(args.rounds):
            for name in names:
                for call in calls:
                    for cap in caps:
                        out = subprocess.run([sys.executable, __file__, "--child", server.port_text, name, call,
                                              str(cap), "--repeats", str(args.repeats)],
                                             check=True, capture_output=True, text=True).stdout.split()
                        key = (name, call, cap)
                        best[key] = min(best.get(key, float("inf")), float(out[0]))
                        if cap == max(caps):
                            held[(name, call)] = max(held.get((name, call), 0), int(out[1]))
    print(f"{'shape':16} {'call':12} {'kept':>9} " + " ".join(f"{cap:>9} MiB" for cap in caps))
    for name in names:
        for call in calls:
            reference = best[(name, call, max(caps))]
            figures = " ".join(f"{best[(name, call, cap)] * 1e3:7.1f} ms {best[(name, call, cap)] / reference:4.2f}"
                               for cap in caps)
            print(f"{name:16} {call:12} {held[(name, call)] / MIB:5.0f} MiB {figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

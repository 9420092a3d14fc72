"""Time of one query whose result has very many columns: the per-column cost of the client.

The widest schema a SCHEMA packet can carry is 116,508 unnamed columns (4 + 9 bytes each fill
1 MiB). Each column here is a LONG vector of one row. The reference server sends the pre-encoded
response; the client (one client, one connection) runs the query a few times and the median and
minimum wall time are printed for each width, so that widths which double show whether the cost
grows linearly.

    PYTHONPATH=build/dev/pymodule:python python3 bench/wide_schema.py [--widths 29127,58254,116508]
"""

import argparse
import statistics
import time

from _korvelproto import KorvelProtoClient
from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response

WIDEST = 116_508


def wide_response(width: int) -> bytes:
    return result_response([[Column(b"", TypeCode.LONG, Kind.VECTOR, [index]) for index in range(width)]])


def timed_queries(client: KorvelProtoClient, query: str, width: int, rounds: int) -> list[float]:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = client.query(query)
        times.append(time.perf_counter() - start)
        if len(result["data"]) != width:
            raise SystemExit(f"expected {width} columns, got {len(result['data'])}")
        del result  # freed outside the next query's time
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--widths", default=f"{WIDEST // 4},{WIDEST // 2},{WIDEST}")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    widths = [int(text) for text in args.widths.split(",")]
    with ReferenceServer(call_timeout=600) as server:
        for width in widths:
            server.add_result(f"wide {width}", wide_response(width))
        client = KorvelProtoClient(server.host, server.port_text)
        client.connect()
        for width in widths:
            times = timed_queries(client, f"wide {width}", width, args.rounds)
            print(f"{width:>8} columns: median {statistics.median(times):.4f} s, min {min(times):.4f} s "
                  f"over {args.rounds} queries")


if __name__ == "__main__":
    main()

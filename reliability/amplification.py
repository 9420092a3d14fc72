"""Amplification: the memory a client builds for each byte it receives, per column family, with and
without a max_result_bytes limit.

Each case is one response of the reference server (a column family, or a shape known to make a
client build much more than it receives: many null constants beside a million rows, empty
embeddings, value types, entity lists). It is queried in a fresh process, which resets its peak
resident size (/proc/self/clear_refs) before the query and reads it (VmHWM) after: "built" is
that peak minus the resident size before the query, whatever allocated it (the C++ columns, numpy,
Python objects). With --limit each case runs again with that max_result_bytes: a case that would
build more must fail with ResultTooLargeError having built no more than the limit.

Usage: python3 reliability/amplification.py [--rows N] [--limit BYTES] [--case NAME ...]
(needs _korvelproto and korvelproto importable, as scripts/test arranges through PYTHONPATH).
"""

import argparse
import os
import subprocess
import sys
from dataclasses import dataclass
from typing import Callable

import numpy as np

from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response

_MIB = 1 << 20


@dataclass(frozen=True)
class Case:
    name: str
    # The columns of the one batch, for a row count.
    columns: Callable[[int], list[Column]]


def _bools(rows: int) -> Column:
    return Column("b", TypeCode.CUSTOM_BOOL, Kind.VECTOR, np.arange(rows, dtype=np.uint8) % 2)


CASES = [
    Case("null constants (K=100) + bools", lambda rows: [Column("", TypeCode.PROPERTY_NULL, Kind.CONSTANT)
                                                         for _ in range(100)] + [_bools(rows)]),
    Case("bools", lambda rows: [_bools(rows)]),
    Case("longs", lambda rows: [Column("n", TypeCode.LONG, Kind.VECTOR, np.arange(rows, dtype=np.int64))]),
    Case("doubles", lambda rows: [Column("d", TypeCode.DOUBLE, Kind.VECTOR, np.arange(rows, dtype=np.float64))]),
    Case("optional longs", lambda rows: [Column("n", TypeCode.LONG, Kind.OPTIONAL_VECTOR,
                                                np.ma.masked_array(np.arange(rows, dtype=np.int64) + 10**9,
                                                                   mask=np.arange(rows) % 4 == 0))]),
    Case("identifiers", lambda rows: [Column("i", TypeCode.ID1, Kind.VECTOR,
                                             np.arange(rows, dtype=np.uint64) + 10**9)]),
    Case("short texts", lambda rows: [Column("s", TypeCode.STRING, Kind.VECTOR, [f"t{i}" for i in range(rows)])]),
    Case("long texts", lambda rows: [Column("s", TypeCode.STRING, Kind.VECTOR,
                                            [f"{i:040d}" for i in range(rows // 4)])]),
    Case("embeddings (16 floats)", lambda rows: [Column("e", TypeCode.EMBEDDING, Kind.VECTOR,
                                                        np.ones((rows // 8, 16), dtype=np.float32))]),
    Case("empty embeddings", lambda rows: [Column("e", TypeCode.EMBEDDING, Kind.VECTOR,
                                                  [np.zeros(0, dtype=np.float32)] * rows)]),
    Case("value types", lambda rows: [Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR,
                                             np.arange(rows, dtype=np.uint8) % 7)]),
    Case("entity lists (1 entry)", lambda rows: [Column("l", TypeCode.ENTITY_LIST, Kind.VECTOR,
                                                        [[(i % 2, 10**9 + i)] for i in range(rows // 4)])]),
    Case("empty entity lists", lambda rows: [Column("l", TypeCode.ENTITY_LIST, Kind.VECTOR, [[]] * rows)]),
    Case("long constant + bools", lambda rows: [Column("c", TypeCode.LONG, Kind.CONSTANT, 7), _bools(rows)]),
    Case("text constant + bools", lambda rows: [Column("c", TypeCode.STRING, Kind.CONSTANT, "constant"),
                                                _bools(rows)]),
]


@dataclass
class Measurement:
    received: int
    built: int
    outcome: str  # "ok" or the error's class name


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def _child(port: str, query: str, limit: int | None) -> None:
    """Runs one query in this process and prints the bytes built for it and how it ended."""
    import korvelproto

    client = korvelproto.connect("127.0.0.1", port, max_result_bytes=limit)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets VmHWM to the current resident size
    before = _status_kib("VmRSS")
    try:
        result = client.query(query)
        outcome = "ok"
    except korvelproto.KorvelError as error:
        result = None
        outcome = type(error).__name__
    built = (_status_kib("VmHWM") - before) * 1024
    del result
    print(built, outcome)


def measure(server: ReferenceServer, case: Case, received: int, limit: int | None) -> Measurement:
    command = [sys.executable, __file__, "--child", server.port_text, case.name, "--limit", str(limit or 0)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return Measurement(received, int(out[0]), out[1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the large cases (default 1,000,000)")
    parser.add_argument("--limit", type=int, default=64 * _MIB,
                        help="max_result_bytes of the limited runs (default 64 MiB; 0: no limited runs)")
    parser.add_argument("--case", action="append", help="run only this case (repeatable)")
    parser.add_argument("--child", nargs=2, metavar=("PORT", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(args.child[0], args.child[1], args.limit or None)
        return 0
    cases = [case for case in CASES if not args.case or case.name in args.case]
    worst = 0.0
    failures = []
    print(f"{'case':34} {'received':>12} {'built':>12} {'ratio':>7}   limited to {args.limit / _MIB:g} MiB")
    with ReferenceServer() as server:
        for case in cases:
            response = result_response([case.columns(args.rows)])
            server.add_result(case.name, response)
            free = measure(server, case, len(response), None)
            ratio = free.built / free.received
            worst = max(worst, ratio)
            line = f"{case.name:34} {free.received:>12,} {free.built:>12,} {ratio:>7.2f}"
            if free.outcome != "ok":
                failures.append(case.name)
                line += f"  <-- FAILED: {free.outcome}"
            if args.limit:
                limited = measure(server, case, len(response), args.limit)
                line += f"   {limited.outcome}, built {limited.built:,}"
                # The account counts from above, so a result that would fit may be refused; one that
                # would not must be.
                refused = limited.outcome == "ResultTooLargeError"
                if limited.built > args.limit or not (refused or limited.outcome == "ok" and free.built <= args.limit):
                    failures.append(case.name)
                    line += "  <-- FAILED"
            print(line, flush=True)
    print(f"worst ratio (bytes built per byte received, no limit): {worst:.2f}")
    if failures:
        print("over the limit or failed otherwise: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

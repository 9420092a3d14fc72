"""Focused comparison of two builds of the module (of two commits, or with two build options).

    python bench/module_compare.py DIR_A DIR_B [--rounds 10]

DIR_A and DIR_B hold a built ``_korvelproto`` each, for the interpreter running this script. One
reference server answers three queries: one row of one integer (the round trip), 1,000,000 rows of
64-bit integers and doubles (numbers), and 200,000 texts of 4 to 32 bytes (texts). Each round runs
a fresh worker process per build, the builds alternating which goes first, so that a machine
shared with other work loads both alike; a worker reports the best of several repetitions of each
measurement, and the table gives the median over the rounds and the ratio B / A.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROW_TRIPS = 2000
NUMBER_ROWS = 1_000_000
TEXT_ROWS = 200_000
REPETITIONS = 5
QUERIES = {"round trip (us)": "one_row", "numbers (ms)": "numbers", "texts (ms)": "texts"}


def responses(number_rows: int = NUMBER_ROWS, text_rows: int = TEXT_ROWS) -> dict[str, bytes]:
    """The three responses: one row, numbers (integers and doubles), texts of 4 to 32 bytes."""
    import numpy as np

    from korvelproto.testing import Column, Kind, TypeCode, result_response

    rng = np.random.default_rng(7)
    texts = ["x" * int(length) for length in rng.integers(4, 33, size=text_rows)]
    return {
        "one_row": result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]]),
        "numbers": result_response([[Column("i", TypeCode.LONG, Kind.VECTOR, np.arange(number_rows)),
                                     Column("d", TypeCode.DOUBLE, Kind.VECTOR, rng.random(number_rows))]]),
        "texts": result_response([[Column("t", TypeCode.STRING, Kind.VECTOR, texts)]]),
    }


def worker(port: str) -> None:
    from _korvelproto import KorvelProtoClient

    client = KorvelProtoClient("127.0.0.1", port)
    client.connect()
    for query in QUERIES.values():
        client.query(query)  # warm-up: connection, pages and caches

    def best(query: str, times: int) -> float:
        runs = []
        for _ in range(REPETITIONS):
            start = time.perf_counter()
            for _ in range(times):
                client.query(query)
            runs.append((time.perf_counter() - start) / times)
        return min(runs)

    print(json.dumps({"round trip (us)": best("one_row", ROW_TRIPS) * 1e6,
                      "numbers (ms)": best("numbers", 3) * 1e3,
                      "texts (ms)": best("texts", 3) * 1e3}))


def run_worker(module_dir: str, port: str) -> dict[str, float]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.path.join(ROOT, "python")]))
    done = subprocess.run([sys.executable, __file__, "--worker", port], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="*")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return
    first, second = args.dirs
    # The reference server's process imports the package (and so a module) too.
    os.environ["PYTHONPATH"] = os.pathsep.join([first, os.path.join(ROOT, "python")])
    sys.path[:0] = [first, os.path.join(ROOT, "python")]
    from korvelproto.testing import ReferenceServer

    results: dict[str, list[dict[str, float]]] = {first: [], second: []}
    with ReferenceServer() as server:
        for query, response in responses().items():
            server.add_result(query, response)
        for round_number in range(args.rounds):
            order = (first, second) if round_number % 2 == 0 else (second, first)
            for module_dir in order:
                results[module_dir].append(run_worker(module_dir, server.port_text))
    print(f"| measure | A ({first}) | B ({second}) | B / A |\n|---|---|---|---|")
    for measure in QUERIES:
        a = statistics.median(run[measure] for run in results[first])
        b = statistics.median(run[measure] for run in results[second])
        print(f"| {measure} | {a:.2f} | {b:.2f} | {b / a:.3f} |")


if __name__ == "__main__":
    main()

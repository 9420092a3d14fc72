"""TLS against plain TCP on loopback: numbers and texts read by ``query_arrow``, the one-row round
trip on a kept connection, and the handshake.

    python bench/tls.py [--rounds 7]

One reference server speaks TLS (certificates made for the run), another plain TCP, both in
processes of their own with the same responses: 2,000,000 rows of 64-bit integers and doubles
(numbers) and 400,000 texts of 4 to 32 bytes (texts). Each round reads every shape once per
transport, alternating which goes first; the table gives the median over the rounds (each a best of
three) and TLS's speed relative to plain TCP. The handshake is a connect with TLS minus a plain one.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "python")]

import korvelproto  # noqa: E402
from korvelproto.testing import ReferenceServer, TestCertificates  # noqa: E402
from module_compare import responses  # noqa: E402

NUMBER_ROWS = 2_000_000
TEXT_ROWS = 400_000
TRIPS = 2000


def best(action, repeat: int = 3) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(client: korvelproto.Client, sizes: dict[str, int]) -> dict[str, float]:
    client.query_arrow("numbers")  # warm-up: pages and caches
    figures = {shape: sizes[shape] / best(lambda: client.query_arrow(shape)) / 1e6 for shape in ("numbers", "texts")}
    figures["round trip (us)"] = best(lambda: [client.query("one_row") for _ in range(TRIPS)]) / TRIPS * 1e6
    return figures


def connect_seconds(make) -> float:
    def once() -> None:
        make().close()
    return statistics.median(best(once, 1) for _ in range(20))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    replies = responses(NUMBER_ROWS, TEXT_ROWS)
    sizes = {shape: len(reply) for shape, reply in replies.items()}
    with tempfile.TemporaryDirectory() as folder:
        certificates = TestCertificates(folder)
        with ReferenceServer(tls=certificates.server) as secure, ReferenceServer() as plain:
            for server in (secure, plain):
                server.add_results(replies)
            clients = {
                "tls": lambda: korvelproto.connect(secure.host, secure.port, tls=True, tls_ca_file=certificates.ca_file),
                "plain": lambda: korvelproto.connect(plain.host, plain.port),
            }
            results: dict[str, list[dict[str, float]]] = {"tls": [], "plain": []}
            kept = {name: make() for name, make in clients.items()}
            for round_number in range(args.rounds):
                for name in (("tls", "plain") if round_number % 2 == 0 else ("plain", "tls")):
                    results[name].append(measure(kept[name], sizes))
            handshake = connect_seconds(clients["tls"]) - connect_seconds(clients["plain"])
    print("| measure | plain TCP | TLS | TLS / plain |\n|---|---:|---:|---:|")
    for measure_name in ("numbers", "texts", "round trip (us)"):
        a = statistics.median(run[measure_name] for run in results["plain"])
        b = statistics.median(run[measure_name] for run in results["tls"])
        unit = "" if "us" in measure_name else " (MB/s)"
        print(f"| {measure_name}{unit} | {a:.1f} | {b:.1f} | {b / a:.2f} |")
    print(f"\nTLS handshake (a TLS connect minus a plain one): {handshake * 1e3:.2f} ms")


if __name__ == "__main__":
    main()

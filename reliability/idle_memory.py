"""Idle memory: what a client holds after a large result is released, with its reuse cap, and after
release_memory().

For each result family (numbers in batches, texts, nullable numbers, embeddings) a fresh process
connects to the reference server, runs a small query, frees what it keeps (release_memory) and
notes its resident size; it then runs the large query, drops the result, and notes what the client
keeps for reuse and the resident size, then calls release_memory() and notes the resident size
again. Fails unless the idle client keeps no more than its cap and, after release_memory(), is
less than 16 MiB above where it started.

Usage: python3 reliability/idle_memory.py [--megabytes N] [--reuse-mib N] [--family NAME ...]
(needs _korvelproto and korvelproto importable).
"""

import argparse
import subprocess
import sys

import numpy as np

from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response

MIB = 1 << 20
BATCHES = 8
ALLOWED_GROWTH = 16 * MIB


def families(megabytes: int) -> dict[str, list[list[Column]]]:
    """Results of about `megabytes` MB in memory, in BATCHES batches."""
    longs = megabytes * 10**6 // 16 // BATCHES
    texts = megabytes * 10**6 // 100 // BATCHES
    embeddings = megabytes * 10**6 // 512 // BATCHES
    numbers = [Column("x", TypeCode.LONG, Kind.VECTOR, np.arange(longs, dtype=np.int64)),
               Column("y", TypeCode.DOUBLE, Kind.VECTOR, np.ones(longs))]
    text = [Column("s", TypeCode.STRING, Kind.VECTOR, [f"a text of row {i:020d}" for i in range(texts)])]
    nullable = [Column("n", TypeCode.LONG, Kind.OPTIONAL_VECTOR,
                       np.ma.masked_array(np.arange(longs, dtype=np.int64), mask=np.arange(longs) % 10 == 0))]
    embedding = [Column("e", TypeCode.EMBEDDING, Kind.VECTOR, np.ones((embeddings, 128), dtype=np.float32))]
    return {"numbers": [numbers] * BATCHES, "texts": [text] * BATCHES, "nullable": [nullable] * BATCHES,
            "embeddings": [embedding] * BATCHES}


CHILD = """
import sys
import korvelproto

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

port, family, cap = sys.argv[1], sys.argv[2], int(sys.argv[3])
client = korvelproto.connect("127.0.0.1", port, reuse_bytes=cap)
client.query("small")
client.release_memory()
before = resident()
result = client.query(family)
peak = resident()
del result
held, idle = client._native.held_for_reuse(), resident()
client.release_memory()
print(before, peak, held, idle, resident())
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=1000, help="size of each large result (default 1000)")
    parser.add_argument("--reuse-mib", type=int, default=None, help="reuse_bytes in MiB (default: the client's)")
    parser.add_argument("--family", action="append", help="run only this family (repeatable)")
    args = parser.parse_args()
    import korvelproto

    cap = args.reuse_mib * MIB if args.reuse_mib is not None else korvelproto.Client("127.0.0.1", 1).reuse_bytes
    failed = []
    print(f"reuse cap {cap / MIB:g} MiB; sizes in MiB above the resident size before the query")
    print(f"{'family':12} {'peak':>8} {'held':>8} {'idle':>8} {'released':>9}")
    with ReferenceServer() as server:
        server.add_result("small", result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]]))
        for name, batches in families(args.megabytes).items():
            if args.family and name not in args.family:
                continue
            server.add_result(name, result_response(batches))
            out = subprocess.run([sys.executable, "-c", CHILD, server.port_text, name, str(cap)], check=True,
                                 capture_output=True, text=True).stdout
            before, peak, held, idle, released = map(int, out.split())
            ok = held <= cap and released - before < ALLOWED_GROWTH
            print(f"{name:12} {(peak - before) / MIB:8.1f} {held / MIB:8.1f} {(idle - before) / MIB:8.1f} "
                  f"{(released - before) / MIB:9.1f}{'' if ok else '  <-- FAILED'}", flush=True)
            if not ok:
                failed.append(name)
            server.add_result(name, b"")
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Differential sweep: many responses read by query (then to_arrow), query_arrow and stream.

Usage: python3 reliability/differential_sweep.py [--count N] [--seed S] [--start I] [--examples K]
       python3 reliability/differential_sweep.py --case NAME
(the module and the package must be importable; scripts/differential-sweep builds and runs it).

The first form reads the valid and ragged samples, the fuzz corpus and N mutations (mutation S/I for I from
--start on) and prints each class of disagreement with its count and first K cases, then how the
agreeing cases ended; exits with 1 on any disagreement. The second reads one case, named as a
report names it ("mutation 22/4236", "sample 0: LONG VECTOR, alone, one batch, cut 16", "corpus
fuzz_decoder/two_batches_cut12"), and prints its response and what each call gave.
"""

import argparse
import re
import sys
import time
from pathlib import Path

from korvelproto.testing import ReferenceServer
from korvelproto.testing.differential import Tally, judge, run_cases
from korvelproto.testing.differential_cases import (corpus_cases, mutation_bases, mutation_case, mutation_cases,
                                                    ragged_cases, sample_cases)
from korvelproto.testing.isolated_reader import IsolatedReader
from korvelproto.testing.sample_responses import sample_response

CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus"
SAMPLE_SEED = 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=60_000, help="mutated responses to read")
    parser.add_argument("--seed", type=int, default=1, help="seed of the mutations")
    parser.add_argument("--start", type=int, default=0, help="index of the first mutation")
    parser.add_argument("--examples", type=int, default=3, help="cases printed per class")
    parser.add_argument("--case", help="read this one case and print what each call gave")
    args = parser.parse_args()
    with ReferenceServer() as server, IsolatedReader(server.host, server.port) as reader:
        if args.case:
            return read_one(server, reader, args.case)
        return sweep(server, reader, args)


def sweep(server: ReferenceServer, reader: IsolatedReader, args: argparse.Namespace) -> int:
    started = time.monotonic()
    tally = Tally()
    run_cases(server, reader, sample_cases(SAMPLE_SEED), tally)
    run_cases(server, reader, ragged_cases(SAMPLE_SEED), tally)
    run_cases(server, reader, corpus_cases(CORPUS), tally)
    bases = mutation_bases(CORPUS, SAMPLE_SEED)
    run_cases(server, reader, mutation_cases(args.seed, args.count, bases, args.start), tally)
    print(f"{time.monotonic() - started:.1f} s; samples of seed {SAMPLE_SEED}, the corpus, mutations "
          f"{args.seed}/{args.start} to {args.seed}/{args.start + args.count - 1}")
    print(tally.report(args.examples))
    print("\nagreeing cases:")
    print(tally.agreement_report())
    return 1 if tally.disagreements else 0


def read_one(server: ReferenceServer, reader: IsolatedReader, name: str) -> int:
    name, response = make_case(name)
    server.add_result("case", response, close_after=len(response))
    reading = reader.read("case")
    verdict = judge(response, reading)
    print(f"case {name}\nresponse ({len(response)} bytes): {response!r}\n")
    for outcome in reading.outcomes:
        print(outcome, "\n")
    print("agree" if verdict is None else f"disagree: {verdict.kind}\n{verdict.details}")
    return 0 if verdict is None else 1


def make_case(name: str) -> tuple[str, bytes]:
    """(full name, response) of a case given by the start of its name."""
    if match := re.match(r"mutation (\d+)/(\d+)", name):
        return mutation_case(int(match[1]), int(match[2]), mutation_bases(CORPUS, SAMPLE_SEED))
    if match := re.match(r"sample (\d+): (.*)", name):
        return name, sample_response(match[2], int(match[1]))
    found = [case for case in corpus_cases(CORPUS) if case[0] == name]
    if not found:
        raise SystemExit(f"no case named {name!r}")
    return found[0]


if __name__ == "__main__":
    sys.exit(main())

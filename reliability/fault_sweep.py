"""Fault injection sweep: every fault kind at every byte offset of the representative response.

Usage: python3 reliability/fault_sweep.py [--step N] [--kinds cut,reset,...] [--stall-seconds S] [--tls]
(the module and the package must be importable; scripts/fault-sweep builds and runs it).
Prints per kind the cases, how they ended and the problems found; exits with 1 on any problem.
"""

import argparse
import statistics
import sys
import tempfile

from korvelproto.testing import ReferenceServer, TestCertificates

import faults
from interrupter import Interrupter


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--step", type=int, default=1, help="test every step-th offset (and every boundary)")
    parser.add_argument("--kinds", default=",".join(faults.KINDS), help="fault kinds to run")
    parser.add_argument("--stall-seconds", type=float, default=0.005, help="length of a stall the server ends")
    parser.add_argument("--tls", action="store_true", help="every case over TLS, with certificates made for the run")
    args = parser.parse_args()
    offsets = faults.ALL_OFFSETS if args.step == 1 else faults.sampled_offsets(args.step)
    print(f"representative response: {faults.SIZE} bytes, {len(faults.REGIONS)} framing regions, "
          f"{len(offsets)} offsets per kind")
    problems = 0
    with tempfile.TemporaryDirectory() as folder:
        certificates = TestCertificates(folder) if args.tls else None
        with ReferenceServer(tls=certificates and certificates.server) as server, Interrupter() as interrupter:
            runner = faults.FaultRunner(server, interrupter, stall_seconds=args.stall_seconds, interrupt_delay=0.05,
                                        tls_ca_file=certificates and certificates.ca_file)
            problems = run_kinds(runner, args.kinds.split(","), offsets)
    print("no problems" if problems == 0 else f"{problems} problems")
    return 1 if problems else 0


def run_kinds(runner: faults.FaultRunner, kinds: list[str], offsets) -> int:
    problems = 0
    for kind in kinds:
        tally = runner.run(kind, offsets)
        problems += len(tally.problems)
        report(kind, tally)
    return problems


def report(kind: str, tally: faults.Tally) -> None:
    print(f"\n{kind}: {tally.cases} cases in {tally.seconds:.1f} s, {tally.results} right results, "
          f"{len(tally.problems)} problems")
    for message, count in sorted(tally.errors.items()):
        print(f"  {count:6d} x {message}")
    if tally.latencies:
        ms = sorted(latency * 1000 for latency in tally.latencies)
        print(f"  signal to KeyboardInterrupt: median {statistics.median(ms):.2f} ms, "
              f"99th percentile {ms[int(0.99 * (len(ms) - 1))]:.2f} ms, max {ms[-1]:.2f} ms")
    for problem in tally.problems[:20]:
        print("  PROBLEM", problem)


if __name__ == "__main__":
    sys.exit(main())

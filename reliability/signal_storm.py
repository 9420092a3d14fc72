"""Signal storm and Ctrl-C latency.

Usage: python3 reliability/signal_storm.py [--queries N] [--interval S] [--interrupts N]
(scripts/signal-storm builds the module and runs it). First N queries under a signal handler that
returns, run every S seconds; then Ctrl-C (a real SIGINT from another process) on N queries stalled
by the server at offsets spread over the response, with the time from the signal to the
KeyboardInterrupt. Exits with 1 on any wrong result or other ending.
"""

import argparse
import statistics
import sys

from korvelproto.testing import ReferenceServer

import faults
from interrupter import Interrupter
from storm import storm


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--interval", type=float, default=0.002, help="seconds between signals")
    parser.add_argument("--interrupts", type=int, default=200, help="stalled queries ended by Ctrl-C")
    args = parser.parse_args()
    with ReferenceServer() as server:
        tally = storm(server, args.queries, args.interval)
        print(f"signal storm: {tally.queries} queries in {tally.seconds:.1f} s, {tally.right} right results, "
              f"handler ran {tally.handler_runs} times ({tally.runs_inside_queries} inside a query), "
              f"{len(tally.problems)} problems")
        for problem in tally.problems[:20]:
            print("  PROBLEM", problem)
        step = max(1, faults.SIZE // args.interrupts)
        offsets = list(range(0, faults.SIZE, step))[:args.interrupts]
        with Interrupter() as interrupter:
            interrupted = faults.FaultRunner(server, interrupter, interrupt_delay=0.05).run("ctrl-c", offsets)
    ms = sorted(latency * 1000 for latency in interrupted.latencies)
    print(f"Ctrl-C on a stalled query: {interrupted.cases} cases, {len(ms)} KeyboardInterrupts, "
          f"{len(interrupted.problems)} problems")
    if ms:
        print(f"  signal to KeyboardInterrupt: median {statistics.median(ms):.2f} ms, "
              f"99th percentile {ms[int(0.99 * (len(ms) - 1))]:.2f} ms, max {ms[-1]:.2f} ms, "
              f"{sum(m > 200 for m in ms)} above 200 ms")
    for problem in interrupted.problems[:20]:
        print("  PROBLEM", problem)
    return 1 if tally.problems or interrupted.problems else 0


if __name__ == "__main__":
    sys.exit(main())

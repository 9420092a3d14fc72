"""Signal storm: a Python signal handler that returns, run every few milliseconds by an interval
timer while queries read the representative response; every result must be right.

Python handlers make blocking system calls fail with EINTR, so the client's reads are interrupted
over and over; the client then runs the handler and repeats the read. Some queries are stalled by
the server or sent one byte per write, so that the client spends whole intervals blocked in a read.
"""

import signal
import time
from dataclasses import dataclass, field

from _korvelproto import KorvelProtoClient
from korvelproto.testing import ReferenceServer, Reply

from workload import QUERY, REPRESENTATIVE, REPRESENTATIVE_EXPECTED, difference

STALL_AFTER = len(REPRESENTATIVE) // 2


@dataclass
class StormTally:
    queries: int = 0
    right: int = 0
    handler_runs: int = 0
    runs_inside_queries: int = 0
    problems: list[str] = field(default_factory=list)
    seconds: float = 0.0


def _reply(index: int) -> Reply:
    """Mostly plain replies; every 50th stalled for 10 ms, every 50th (shifted) one byte per write."""
    if index % 50 == 0:
        return Reply(REPRESENTATIVE, stall_after=STALL_AFTER, stall_seconds=0.01)
    if index % 50 == 25:
        return Reply(REPRESENTATIVE, one_byte_per_write=True)
    return Reply(REPRESENTATIVE)


def storm(server: ReferenceServer, queries: int = 1000, interval: float = 0.002) -> StormTally:
    """Runs ``queries`` queries (reconnecting before every 100th) under a SIGALRM every ``interval``
    seconds whose handler only counts."""
    tally = StormTally()
    inside = False

    def handler(signum, frame):
        nonlocal inside
        tally.handler_runs += 1
        tally.runs_inside_queries += inside

    client = KorvelProtoClient(server.host, server.port_text)
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    started = time.monotonic()
    try:
        for index in range(queries):
            if index % 100 == 0:
                client.connect()
            server.script([_reply(index)])
            tally.queries += 1
            try:
                inside = True
                result = client.query(QUERY)
            except Exception as error:
                tally.problems.append(f"query {index}: {type(error).__name__} {error}")
                client.connect()
                continue
            finally:
                inside = False
            wrong = difference(result, REPRESENTATIVE_EXPECTED)
            if wrong:
                tally.problems.append(f"query {index}: {wrong}")
            else:
                tally.right += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        client.disconnect()
    tally.seconds = time.monotonic() - started
    return tally

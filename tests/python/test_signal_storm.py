"""Signal storm (fast form of scripts/signal-storm): 1,000 queries while a signal handler that
returns runs every 2 ms, some of them stalled or sent byte by byte; every result must be right."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "reliability"))

from storm import storm  # noqa: E402


def test_every_result_is_right_while_a_returning_handler_runs_every_two_milliseconds(server):
    tally = storm(server, queries=1000, interval=0.002)
    assert tally.problems == []
    assert tally.right == 1000
    # The stalled queries block in a read for five intervals each, so the handler surely ran
    # inside queries, which is the path under test.
    assert tally.runs_inside_queries > 0

"""The command line's progress line, in a pseudo-terminal as a user sees it and without one: shown
for a result that takes over 2 s when standard error is a terminal, forced by --progress, kept
off by --no-progress."""

import subprocess
import sys
import time

import pytest

from korvelproto import Progress
from korvelproto.progress_line import SHOW_AFTER_SECONDS, line_text
from korvelproto.testing import Column, Kind, MessageType, TypeCode, http_response, result_packets, result_response
from terminal import rest, spawn

BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(start, start + 1000)))] for start in (0, 1000, 2000)]
RESPONSE = result_response(BATCHES)
PACKETS = result_packets(BATCHES)
# The response up to the end of its first batch: where a slow server waits.
FIRST_BATCH = len(http_response(PACKETS[:next(i for i, p in enumerate(PACKETS) if p.type == MessageType.BATCH_END) + 1],
                                last_chunk=False))
DONE_LINE = "3,000 rows, "
# The first batch arrives at once, before the delay: the line begins with the second.
MIDWAY_LINE = "\r2,000 rows, "


def slow_read(server, *options: str) -> str:
    """What the command writes to its terminal for a result whose first batch arrives at once and
    the rest only after the command has run for longer than the progress line waits."""
    server.add_result("q", RESPONSE, stall_after=FIRST_BATCH)
    terminal = spawn("-m", "korvelproto", "--port", server.port_text, "--format", "csv", *options, "q",
                     env={"TERM": "dumb"})
    server.wait_for_requests(1)
    # The command's clock started before it sent the request: once this much has passed since the
    # request arrived, the command has waited longer than the line's delay.
    time.sleep(SHOW_AFTER_SECONDS)
    server.release()
    output = rest(terminal)
    assert terminal.exitstatus == 0, output
    return output


def test_a_slow_result_shows_the_line_on_a_terminal(server):
    output = slow_read(server)
    assert MIDWAY_LINE in output
    done = next(line for line in output.replace("\r", "\n").splitlines() if line.startswith(DONE_LINE))
    assert done.endswith(" s: read\x1b[K")
    assert " kB, " in done and " kB/s, " in done
    assert MIDWAY_LINE.strip() not in output.split(MIDWAY_LINE)[0]  # nothing before it
    assert output.endswith("2999\n(3000 rows; n Int64; server time 0)\n")


def test_no_progress_keeps_a_slow_result_quiet(server):
    output = slow_read(server, "--no-progress")
    assert "rows, " not in output.split("\n0\n")[0]
    assert DONE_LINE not in output


@pytest.mark.parametrize("options, shown", [((), False), (("--progress",), True)])
def test_a_quick_result_shows_the_line_only_when_forced(server, options, shown):
    server.add_result("q", RESPONSE)
    terminal = spawn("-m", "korvelproto", "--port", server.port_text, "--format", "csv", *options, "q",
                     env={"TERM": "dumb"})
    output = rest(terminal)
    assert terminal.exitstatus == 0, output
    assert (DONE_LINE in output) is shown


def test_without_a_terminal_the_forced_line_is_plain_lines_and_the_default_none(server):
    server.add_result("q", RESPONSE)
    run = [sys.executable, "-m", "korvelproto", "--port", server.port_text, "--format", "csv", "q"]
    forced = subprocess.run([*run[:-1], "--progress", "q"], capture_output=True, text=True, timeout=120)
    default = subprocess.run(run, capture_output=True, text=True, timeout=120)
    assert forced.returncode == default.returncode == 0
    *lines, summary = forced.stderr.splitlines()
    # The first batch's line, maybe later ones (a line is rewritten at most every 0.1 s), the last.
    assert lines[0].startswith("1,000 rows, ")
    assert lines[-1].startswith(DONE_LINE) and lines[-1].endswith(" s: read")
    counts = [int(line.split(" rows")[0].replace(",", "")) for line in lines]
    assert counts == sorted(counts) and len(lines) <= 4
    assert "\r" not in forced.stderr and "\x1b" not in forced.stderr
    assert default.stderr.splitlines() == [summary]
    assert forced.stdout == default.stdout


@pytest.mark.parametrize("progress, text", [
    (Progress(0, 0, 0, 0.0), "0 rows, 0 B, 0 B/s, 0.0 s"),
    (Progress(1_234_567, 45_600_000, 12, 3.7), "1,234,567 rows, 45.6 MB, 12.3 MB/s, 3.7 s"),
    (Progress(10, 999, 1, 2.0), "10 rows, 999 B, 500 B/s, 2.0 s"),
    (Progress(5_000_000_000, 2_500_000_000, 900, 10.0, done=True), "5,000,000,000 rows, 2.5 GB, 250.0 MB/s, 10.0 s: read"),
    (Progress(7, 1_000, 1, 0.5), "7 rows, 1.0 kB, 2.0 kB/s, 0.5 s"),
])
def test_the_line_names_rows_bytes_rate_and_seconds(progress, text):
    assert line_text(progress) == text

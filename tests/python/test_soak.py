"""Soak (fast form of scripts/soak): 2,000 queries on one connection, 1,000 connect/query/disconnect
cycles and 1,000 queries cut in their second batch, with resident memory and open descriptors
sampled as they run."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "reliability"))

from soak import cycle_soak, failure_soak, query_soak  # noqa: E402

# One query's result holds about 20 KiB of values, so a client that kept every query's columns
# would grow by some 20 MiB per 1,000 queries; memory that depends on the largest result only
# stays within allocator noise.
ALLOWED_GROWTH_PER_1000 = 1 << 20


def test_queries_on_one_connection_keep_memory_and_descriptors_flat(server):
    run = query_soak(server, queries=2000, every=500)
    assert run.problems == []
    assert {sample.descriptors for sample in run.samples} == {run.samples[0].descriptors}
    resident, _ = run.growth(1000, 2000)
    assert resident < ALLOWED_GROWTH_PER_1000


def test_connect_query_disconnect_cycles_keep_memory_and_descriptors_flat(server):
    run = cycle_soak(server, cycles=1000, every=250)
    assert run.problems == []
    assert {sample.descriptors for sample in run.samples} == {run.samples[0].descriptors}
    resident, _ = run.growth(500, 1000)
    assert resident < ALLOWED_GROWTH_PER_1000 / 2


def test_queries_cut_after_a_batch_leave_nothing_behind(server):
    run = failure_soak(server, failures=1000, every=250)
    assert run.problems == []
    assert {sample.descriptors for sample in run.samples} == {run.samples[0].descriptors}
    resident, _ = run.growth(500, 1000)
    assert resident < ALLOWED_GROWTH_PER_1000 / 2

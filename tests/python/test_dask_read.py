"""``korvelproto.dask.read_cypher`` on a local Dask cluster of two worker processes of one thread
each: 8 partitions read from the reference server (in its own process) by the workers."""

import distributed
import pandas as pd
import pytest

import korvelproto
import korvelproto.dask
from partitioned_graph import (COMMIT, COUNT, EMPTY_WITH_COLUMNS, EMPTY_WITHOUT_COLUMNS, FAILED_PARTITIONS,
                               PARTITIONS, QUERY_ERROR, WHOLE, bodies, bound, fail, request_lines, serve, settings)


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def graph(server):
    serve(server)
    return server


def whole_frame(server) -> pd.DataFrame:
    """What ``query_df`` gives for the unpartitioned query, sorted by id."""
    with settings(server).connect() as client:
        return client.query_df(WHOLE).sort_values("id", ignore_index=True)


def test_the_frame_holds_the_whole_querys_rows_with_query_dfs_dtypes(dask_cluster, graph):
    frame = korvelproto.dask.read_cypher(settings(graph), PARTITIONS)
    expected = whole_frame(graph)
    assert frame.npartitions == COUNT
    assert dict(frame.dtypes) == dict(expected.dtypes)
    read = frame.compute()
    assert dict(read.dtypes) == dict(expected.dtypes)
    pd.testing.assert_frame_equal(read.sort_values("id", ignore_index=True), expected)


@pytest.mark.parametrize("changes, consistent, sent", [
    ({}, True, f"&commit={COMMIT}&change=head "),
    ({"commit": None}, False, "&commit=head&change=head "),
], ids=["pinned", "newest"])
def test_every_partition_reads_the_state_of_the_settings(dask_cluster, graph, changes, consistent, sent):
    korvelproto.dask.read_cypher(settings(graph, **changes), PARTITIONS, consistent=consistent).compute()
    assert all(sent.encode() in line for line in request_lines(graph))
    # The first partition once for the schema, then each partition once.
    assert sorted(bodies(graph)) == sorted([bound(0)] + [bound(index) for index in range(COUNT)])


def test_each_call_is_a_read_of_its_own_while_an_earlier_one_is_held(dask_cluster, graph):
    newest = settings(graph, commit=None)
    first = korvelproto.dask.read_cypher(newest, PARTITIONS, consistent=False).persist()
    distributed.wait(first)
    second = korvelproto.dask.read_cypher(newest, PARTITIONS, consistent=False).persist()
    distributed.wait(second)
    # The schema and every partition, twice: the second frame is not the first one's, handed over.
    assert sorted(bodies(graph)) == sorted(2 * ([bound(0)] + [bound(index) for index in range(COUNT)]))


@pytest.mark.parametrize("reply, changes, error, text, attributes", FAILED_PARTITIONS)
def test_a_failed_partition_raises_its_error_naming_it(dask_cluster, graph, reply, changes, error, text, attributes):
    fail(graph, 3, reply)
    frame = korvelproto.dask.read_cypher(settings(graph, **changes), PARTITIONS)
    with pytest.raises(error) as raised:
        frame.compute()
    assert raised.value.partition == 3 and str(raised.value).startswith(text)
    assert {name: getattr(raised.value, name) for name in attributes} == attributes
    graph.release()


def test_empty_partitions_keep_the_dtypes(dask_cluster, graph):
    empty = [PARTITIONS[EMPTY_WITH_COLUMNS], PARTITIONS[EMPTY_WITHOUT_COLUMNS]]
    parts = korvelproto.Partitions([korvelproto.bind_parameters(part.cypher, part.params) for part in empty])
    frame = korvelproto.dask.read_cypher(settings(graph), parts)
    read = frame.compute()
    assert (len(read), dict(read.dtypes)) == (0, dict(whole_frame(graph).dtypes))


def test_the_first_partition_failing_on_the_driver_names_it(graph):
    fail(graph, 0, QUERY_ERROR)
    with pytest.raises(korvelproto.QueryError, match="^Partition 0 of 8: EXEC_ERROR"):
        korvelproto.dask.read_cypher(settings(graph), PARTITIONS)


def test_settings_that_read_the_newest_state_are_refused_before_anything_is_sent(graph):
    with pytest.raises(korvelproto.InvalidSettingError, match="consistent=False"):
        korvelproto.dask.read_cypher(settings(graph, commit=None), PARTITIONS)
    assert graph.requests() == []

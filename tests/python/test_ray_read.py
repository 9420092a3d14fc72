"""``korvelproto.ray.read_cypher`` on a Ray of two CPUs started here: 8 partitions read from the
reference server (in its own process) by Ray's workers, each a process of its own."""

import logging

import numpy as np
import pyarrow as pa
import pytest
import ray
import ray.data

import korvelproto
import korvelproto.ray
from korvelproto.ray import CypherDatasource, task_groups
from partitioned_graph import (COMMIT, COUNT, EMPTY_WITH_COLUMNS, EMPTY_WITHOUT_COLUMNS, FAILED_PARTITIONS, IDS,
                               PARTITIONS, QUERY_ERROR, bodies, bound, fail, request_lines, serve, settings,
                               whole_table)


@pytest.fixture(scope="module")
def ray_cluster(tmp_path_factory):
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level=logging.WARNING,
             object_store_memory=128 * 2**20, _temp_dir=str(tmp_path_factory.mktemp("ray")))
    ray.data.DataContext.get_current().enable_progress_bars = False
    logging.getLogger("ray.data").setLevel(logging.WARNING)
    yield
    ray.shutdown()


@pytest.fixture
def graph(server):
    serve(server)
    return server


def test_the_dataset_holds_the_whole_querys_rows_in_its_schema(ray_cluster, graph):
    dataset = korvelproto.ray.read_cypher(settings(graph), PARTITIONS)
    expected = whole_table(graph).replace_schema_metadata(None)
    assert dataset.schema().base_schema == expected.schema
    blocks = ray.get(dataset.to_arrow_refs())
    assert all(block.schema == expected.schema for block in blocks)
    assert pa.concat_tables(blocks).sort_by("id").equals(expected)


def arrow(dataset: ray.data.Dataset) -> pa.Table:
    return pa.concat_tables(ray.get(dataset.to_arrow_refs()))


def test_each_task_yields_one_block_per_batch_and_one_empty_block_for_a_partition_without_rows(graph):
    source = CypherDatasource(settings(graph), PARTITIONS)
    tasks = source.get_read_tasks(COUNT)
    assert [task.schema for task in tasks] == [whole_table(graph).schema.remove_metadata()] * COUNT
    rows = [[block.num_rows for block in task()] for task in tasks]
    expected = [[len(third) for third in np.array_split(IDS[IDS % COUNT == index], 3)] for index in range(COUNT)]
    expected[EMPTY_WITH_COLUMNS] = expected[EMPTY_WITHOUT_COLUMNS] = [0]
    assert rows == expected


@pytest.mark.parametrize("changes, consistent, sent", [
    ({}, True, f"&commit={COMMIT}&change=head "),
    ({"commit": None}, False, "&commit=head&change=head "),
], ids=["pinned", "newest"])
def test_every_partition_reads_the_state_of_the_settings(ray_cluster, graph, changes, consistent, sent):
    korvelproto.ray.read_cypher(settings(graph, **changes), PARTITIONS, consistent=consistent).materialize()
    assert all(sent.encode() in line for line in request_lines(graph))
    # The first partition once for the schema, then each partition once.
    assert sorted(bodies(graph)) == sorted([bound(0)] + [bound(index) for index in range(COUNT)])


@pytest.mark.parametrize("blocks, sizes", [(3, [3, 3, 2]), (1, [8]), (8, [1] * 8), (20, [1] * 8), (-1, [1] * 8)])
def test_fewer_tasks_than_partitions_take_consecutive_runs_of_them(blocks, sizes):
    groups = task_groups(PARTITIONS, blocks)
    assert [len(group) for group in groups] == sizes
    assert [part.index for group in groups for part in group] == list(range(COUNT))


def test_a_task_of_several_partitions_reads_them_all(ray_cluster, graph):
    dataset = korvelproto.ray.read_cypher(settings(graph), PARTITIONS, override_num_blocks=3)
    assert arrow(dataset).sort_by("id").equals(whole_table(graph).replace_schema_metadata(None))


def test_a_limited_dataset_holds_that_many_rows(ray_cluster, graph):
    limited = arrow(korvelproto.ray.read_cypher(settings(graph), PARTITIONS).limit(300))
    assert limited.num_rows == 300 and limited.schema == whole_table(graph).schema.remove_metadata()


@pytest.mark.parametrize("reply, changes, error, text, attributes", FAILED_PARTITIONS)
def test_a_failed_partition_raises_its_error_naming_it(ray_cluster, graph, reply, changes, error, text, attributes):
    fail(graph, 3, reply)
    dataset = korvelproto.ray.read_cypher(settings(graph, **changes), PARTITIONS)
    with pytest.raises(error) as raised:
        dataset.materialize()
    assert raised.value.partition == 3 and text in str(raised.value)
    assert {name: getattr(raised.value, name) for name in attributes} == attributes
    graph.release()


def test_empty_partitions_keep_the_schema(ray_cluster, graph):
    empty = [PARTITIONS[EMPTY_WITH_COLUMNS], PARTITIONS[EMPTY_WITHOUT_COLUMNS]]
    parts = korvelproto.Partitions([korvelproto.bind_parameters(part.cypher, part.params) for part in empty])
    dataset = korvelproto.ray.read_cypher(settings(graph), parts)
    schema = whole_table(graph).schema.remove_metadata()
    assert dataset.schema().base_schema == schema
    read = arrow(dataset)
    assert (read.num_rows, read.schema) == (0, schema)


def test_the_first_partition_failing_on_the_driver_names_it(ray_cluster, graph):
    fail(graph, 0, QUERY_ERROR)
    with pytest.raises(korvelproto.QueryError, match="^Partition 0 of 8: EXEC_ERROR"):
        korvelproto.ray.read_cypher(settings(graph), PARTITIONS)


def test_settings_that_read_the_newest_state_are_refused_before_anything_is_sent(graph):
    with pytest.raises(korvelproto.InvalidSettingError, match="consistent=False"):
        korvelproto.ray.read_cypher(settings(graph, commit=None), PARTITIONS)
    assert graph.requests() == []

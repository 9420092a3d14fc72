"""A partitioned read into a Ray Dataset: ``korvelproto.ray.read_cypher`` (the ``[ray]`` extra).

Importing this module imports Ray Data; without it the ``ImportError`` names the pip command that
adds the extra.
"""

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from .connection_settings import ConnectionSettings
from .partition_reads import first_schema, partition_tables
from .partitions import Partition, Partitions, one_state
from .result_columns import require

require("ray.data", "ray")

import ray.data  # noqa: E402  (after the check that says how to install it)
from ray.data.block import BlockMetadata  # noqa: E402
from ray.data.datasource import Datasource, ReadTask  # noqa: E402

if TYPE_CHECKING:
    import pyarrow


def read_cypher(settings: ConnectionSettings, partitions: Partitions, *, consistent: bool = True,
                **ray_read_args: Any) -> ray.data.Dataset:
    """A ``ray.data.Dataset`` of the partitions' rows: each read task connects from its worker with
    ``settings``, reads its partitions one after another and yields one Arrow block per batch the
    server sends.

    The schema is the first partition's, asked once here (its stream is opened and closed before
    any row is read), and every block has it, a partition without rows included. Every partition
    reads one state of the graph: ``settings`` must name a commit or change unless ``consistent``
    is False. ``max_result_bytes`` bounds each partition's batches together. A failure raises, on
    the caller's side, an error of the failed partition's class (``QueryError``,
    ``ResultTooLargeError``, ...; Ray's error class too) whose text starts "Partition i of n: ".
    ``ray_read_args`` go to ``ray.data.read_datasource`` (``concurrency``, ``ray_remote_args``,
    ...); ``override_num_blocks`` is the number of read tasks (default: one per partition), and
    fewer than the partitions packs several consecutive partitions into one task.
    """
    source = CypherDatasource(one_state(settings, consistent), partitions)
    # One block per read task unless asked otherwise: Ray would cut the blocks to reach its own count.
    ray_read_args.setdefault("override_num_blocks", len(partitions))
    dataset: ray.data.Dataset = ray.data.read_datasource(source, **ray_read_args)
    return dataset


class CypherDatasource(Datasource):
    """The partitions of one read as a Ray datasource: one read task per partition, or fewer
    tasks of several partitions each when fewer are asked for."""

    def __init__(self, settings: ConnectionSettings, partitions: Partitions) -> None:
        super().__init__()  # type: ignore[no-untyped-call]  # Ray's own __init__ has no annotations
        self._settings = settings
        self._partitions = partitions
        self._schema = first_schema(settings, partitions)

    def estimate_inmemory_data_size(self) -> int | None:
        return None

    def get_read_tasks(self, parallelism: int, per_task_row_limit: int | None = None,
                       data_context: Any = None) -> list[ReadTask]:
        return [ReadTask(_TaskRead(self._settings, group, len(self._partitions), self._schema),
                         BlockMetadata(num_rows=None, size_bytes=None, input_files=None, exec_stats=None),
                         schema=self._schema, per_task_row_limit=per_task_row_limit)
                for group in task_groups(self._partitions, parallelism)]


def task_groups(partitions: Partitions, parallelism: int) -> list[tuple[Partition, ...]]:
    """The partitions in ``parallelism`` runs of consecutive ones whose sizes differ by one at most;
    one run per partition when as many or more are asked for (or none is said)."""
    count = len(partitions)
    tasks = count if parallelism < 1 else min(parallelism, count)
    size, larger = divmod(count, tasks)
    bounds = [index * size + min(index, larger) for index in range(tasks + 1)]
    return [tuple(partitions[start:end]) for start, end in zip(bounds, bounds[1:])]


class _TaskRead:
    """What one read task runs on its worker; pickled there with the settings and its partitions."""

    def __init__(self, settings: ConnectionSettings, parts: tuple[Partition, ...], count: int,
                 schema: "pyarrow.Schema") -> None:
        self._settings = settings
        self._parts = parts
        self._count = count
        self._schema = schema

    def __call__(self) -> Iterator["pyarrow.Table"]:
        return partition_tables(self._settings, self._parts, self._count, self._schema)

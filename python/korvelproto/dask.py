"""A partitioned read into a Dask DataFrame: ``korvelproto.dask.read_cypher`` (the ``[dask]`` extra).

Importing this module imports Dask's DataFrame; without it the ``ImportError`` names the pip
command that adds the extra.
"""

import uuid
from typing import TYPE_CHECKING

from .connection_settings import ConnectionSettings
from .partition_reads import first_schema, partition_table
from .partitions import Partition, Partitions, one_state
from .result_columns import require
from .table_conversion import table_to_pandas

require("dask.dataframe", "dask")

import dask.dataframe  # noqa: E402  (after the check that says how to install it)

if TYPE_CHECKING:
    import pandas
    import pyarrow


def read_cypher(settings: ConnectionSettings, partitions: Partitions, *,
                consistent: bool = True) -> dask.dataframe.DataFrame:
    """A ``dask.dataframe.DataFrame`` with one Dask partition per partition, in order: each is read
    on its worker with ``settings`` (``query_arrow``) and converted as ``query_df`` converts.

    ``meta`` (the columns and pandas dtypes) comes from the first partition's schema, asked once
    here (its stream is opened and closed before any row is read); every partition takes that
    schema, one without rows included. Every partition reads one state of the graph: ``settings``
    must name a commit or change unless ``consistent`` is False. ``max_result_bytes`` bounds each
    partition. A failure raises, where the frame is computed, the failed partition's error class
    (``QueryError``, ``ResultTooLargeError``, ...) with a text that starts "Partition i of n: ".
    """
    settings = one_state(settings, consistent)
    schema = first_schema(settings, partitions)
    # Dask names a partition's task by its function and arguments, and hands a frame still held to
    # a new one of the same names instead of computing it; the label makes every call a read of its
    # own, since the newest state may have changed meanwhile.
    label = f"read-cypher-{uuid.uuid4().hex[:16]}"
    frame: dask.dataframe.DataFrame = dask.dataframe.from_map(  # type: ignore[no-untyped-call]  # Dask's has none
        read_partition, list(partitions), settings=settings, count=len(partitions), schema=schema,
        meta=table_to_pandas(schema.empty_table()), label=label, enforce_metadata=False)
    return frame


def read_partition(part: Partition, *, settings: ConnectionSettings, count: int,
                   schema: "pyarrow.Schema") -> "pandas.DataFrame":
    """One partition's rows as ``query_df`` gives them, in the read's schema; run on a worker."""
    frame: "pandas.DataFrame" = table_to_pandas(partition_table(settings, part, count, schema))
    return frame

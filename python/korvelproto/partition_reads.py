"""One partition of a read as a cluster's worker reads it, and the schema that every partition's
data takes, asked once where the read is planned.

The engines' modules (``korvelproto.ray``, ``korvelproto.dask``) build on these: each worker
connects with the read's settings, reads its partitions as one result each (``max_result_bytes``
bounds a partition's batches together, as ``query_arrow`` bounds a result), and a failure comes
out as ``partition_error`` names it, so that its class and attributes survive the engine's own
wrapping.
"""

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING

from .connection_settings import ConnectionSettings
from .errors import KorvelError
from .partition_schema import in_schema
from .partitions import Partition, Partitions, partition_error
from .result_columns import require

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pyarrow


def first_schema(settings: ConnectionSettings, partitions: Partitions) -> "pyarrow.Schema":
    """The schema of the first partition's result: its stream is opened for the schema alone and
    closed before its rows are read."""
    part = partitions[0]
    try:
        with settings.connect() as client, client.stream(part.cypher, part.params) as stream:
            return stream.schema
    except KorvelError as error:
        raise partition_error(error, part, len(partitions)) from None


def partition_tables(settings: ConnectionSettings, parts: Sequence[Partition], count: int,
                     schema: "pyarrow.Schema") -> Iterator["pyarrow.Table"]:
    """One table per batch (with rows) of each part in turn, in the read's schema, as the batches
    arrive; a part without rows gives one empty table, so that its schema is known wherever it is read."""
    for part in parts:
        try:
            yield from _part_tables(settings, part, schema)
        except KorvelError as error:
            raise partition_error(error, part, count) from None


def partition_table(settings: ConnectionSettings, part: Partition, count: int,
                    schema: "pyarrow.Schema") -> "pyarrow.Table":
    """The whole result of one part, in the read's schema."""
    try:
        with settings.connect() as client:
            return in_schema(client.query_arrow(part.cypher, part.params), schema)
    except KorvelError as error:
        raise partition_error(error, part, count) from None


def _part_tables(settings: ConnectionSettings, part: Partition, schema: "pyarrow.Schema") -> Iterator["pyarrow.Table"]:
    pa = require("pyarrow", "arrow")
    rows = 0
    with settings.connect() as client, client._whole_result_stream(part.cypher, part.params) as stream:
        for batch in stream:
            if batch.num_rows:
                rows += batch.num_rows
                yield in_schema(pa.Table.from_batches([batch]), schema)
    if rows == 0:
        yield schema.empty_table()

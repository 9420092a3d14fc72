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
from .errors import KorvelError, ProtocolError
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


def in_schema(table: "pyarrow.Table", schema: "pyarrow.Schema") -> "pyarrow.Table":
    """The table with the read's schema: a partition whose columns may hold nulls where the first
    one's cannot (or the reverse) still joins the others, one without rows takes the schema whatever
    columns the server gave it (none, when it sent none); one whose columns differ is refused."""
    if table.schema.equals(schema, check_metadata=False):
        return table
    if table.num_rows == 0:
        return schema.empty_table()
    try:
        return table.cast(schema)
    except (ValueError, TypeError, NotImplementedError) as error:  # pyarrow's ArrowInvalid is a ValueError
        raise ProtocolError(f"the result's columns ({_columns(table.schema)}) do not fit those of the first "
                            f"partition ({_columns(schema)}): {error}") from None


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


def _columns(schema: "pyarrow.Schema") -> str:
    return ", ".join(f"{field.name}: {field.type}{'' if field.nullable else ' not null'}" for field in schema)

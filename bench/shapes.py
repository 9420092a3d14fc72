"""The benchmark's result shapes: their values, their protocol and Arrow responses, their metadata."""

import functools
import zlib
from dataclasses import dataclass, field, replace
from typing import Iterator

import numpy as np
import pyarrow as pa

from korvelproto.testing import (Column, Kind, MessageType, TypeCode, end_packet, http_response,
                                 result_packets)

from checks import data_checksum

EMBEDDING_DIM = 1536
SMALL_PACKET = 4096
BATCH_COUNTS = (8, 64)
"""Besides one batch, the shapes of ``BATCHED`` are also sent cut into these numbers of batches."""
BATCHED = ("numeric", "text", "nullable", "embeddings", "numeric_4k")


@dataclass
class Shape:
    """One result: the columns the server encodes and the checksums of what readers must return.

    ``batch_rows`` cuts the rows into batches of that many rows (the last one shorter), the same
    cut for the protocol response and the Arrow stream; None sends one batch.
    """

    name: str
    title: str
    rows: int
    columns: list[Column]
    expected: dict[str, str]
    arrow_table: pa.Table | None
    max_payload: int = 1 << 20
    latency: bool = False
    base: str = ""
    batch_rows: int | None = None

    @property
    def batch_count(self) -> int:
        return 1 if self.batch_rows is None else -(-self.rows // self.batch_rows)


@dataclass(frozen=True)
class ShapeMeta:
    """What a reader process needs to know about a shape; small enough to send to each worker.

    ``base`` names the one-batch shape whose values a batched or streamed shape carries;
    ``arrow_schema`` is the schema of the Arrow stream (to read pandas frames back for their checks);
    ``batch_expected`` holds one checksum per batch for the streamed shape, whose readers check
    each batch as it arrives and keep none of them.
    """

    name: str
    title: str
    latency: bool
    query: str
    arrow_query: str | None
    rows: int
    wire_bytes: int
    arrow_wire_bytes: int
    result_bytes: int
    packets: int
    response_crc: int
    expected: dict = field(default_factory=dict)
    base: str = ""
    batches: int = 1
    largest_batch_bytes: int = 0
    streamed: bool = False
    batch_expected: tuple = ()
    arrow_schema: pa.Schema | None = None


def shape_names() -> list[str]:
    """Every shape built by ``build_shapes``, in the order they are built and read."""
    return [name for base in _BUILDERS for name in _family(base)]


def build_shapes(scale: float, names: list[str] | None = None, seed: int = 20240611) -> Iterator[Shape]:
    """The benchmark's shapes (or only ``names``); ``scale`` shrinks the row counts (1.0: full size).

    Every shape draws from its own seeded generator, so its values do not depend on which other
    shapes are built; a shape's batched variants carry its values. Shapes are made one at a time,
    so that the caller can encode each and let it go before the next is made.
    """
    unknown = set(names or []) - set(shape_names())
    if unknown:
        raise ValueError(f"unknown shapes {sorted(unknown)}; known: {', '.join(shape_names())}")
    rows = lambda full: max(1, int(full * scale))  # noqa: E731
    # The 4 KiB cut carries the same values as the numeric result, so both use the same seed.
    seeds = {"numeric_4k": "numeric"}
    for base, build in _BUILDERS.items():
        wanted = [name for name in _family(base) if not names or name in names]
        if not wanted:
            continue
        shape = build(np.random.default_rng([seed, list(_BUILDERS).index(seeds.get(base, base))]), rows)
        shape.base = base
        for name in wanted:
            yield shape if name == base else _in_batches(shape, int(name.rsplit("_b", 1)[1]))


def _family(base: str) -> list[str]:
    return [base] + ([f"{base}_b{count}" for count in BATCH_COUNTS] if base in BATCHED else [])


def _in_batches(shape: Shape, count: int) -> Shape:
    return replace(shape, name=f"{shape.name}_b{count}", title=f"{shape.title}, in {count} batches",
                   batch_rows=-(-shape.rows // count))


def _numeric_shape(rng, rows, small_packets: bool = False) -> Shape:
    count = rows(10_000_000)
    x = rng.integers(-(1 << 62), 1 << 62, count, dtype=np.int64)
    y = rng.standard_normal(count)
    columns = [Column("x", TypeCode.LONG, Kind.VECTOR, x), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y)]
    expected = data_checksum({"x": x, "y": y})
    if small_packets:
        return Shape("numeric_4k", "numeric result cut into 4 KiB packets", count, columns, expected,
                     None, max_payload=SMALL_PACKET)
    return Shape("numeric", f"{count:,} int64 + {count:,} float64", count, columns, expected,
                 pa.table({"x": x, "y": y}))


def short_texts(rng, count: int, shortest: int = 4, longest: int = 32) -> list[str]:
    """``count`` ASCII texts of ``shortest`` to ``longest`` letters and digits."""
    lengths = rng.integers(shortest, longest + 1, count)
    letters = rng.integers(0, 62, int(lengths.sum()), dtype=np.uint8)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", np.uint8)
    text = alphabet[letters].tobytes().decode("ascii")
    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    return [text[start:end] for start, end in zip(starts, ends)]


def _text_shape(rng, rows) -> Shape:
    count = rows(1_000_000)
    values = short_texts(rng, count)
    return Shape("text", f"{count:,} short texts (4-32 bytes)", count,
                 [Column("t", TypeCode.STRING, Kind.VECTOR, values)], data_checksum({"t": values}),
                 pa.table({"t": pa.array(values, pa.string())}))


def _nullable_shape(rng, rows) -> Shape:
    count = rows(1_000_000)
    values = rng.integers(-(1 << 40), 1 << 40, count, dtype=np.int64)
    nulls = rng.random(count) < 0.10
    expected = values.tolist()
    for row in np.flatnonzero(nulls).tolist():
        expected[row] = None
    return Shape("nullable", f"{count:,} nullable int64, 10 % nulls", count,
                 [Column("v", TypeCode.LONG, Kind.OPTIONAL_VECTOR, np.ma.MaskedArray(values, nulls))],
                 data_checksum({"v": expected}), pa.table({"v": pa.array(values, mask=nulls)}))


def _embedding_shape(rng, rows) -> Shape:
    count = rows(50_000)
    matrix = rng.standard_normal((count, EMBEDDING_DIM), dtype=np.float32)
    vectors = list(matrix)
    arrow = pa.FixedSizeListArray.from_arrays(pa.array(matrix.reshape(-1)), EMBEDDING_DIM)
    return Shape("embeddings", f"{count:,} embeddings of {EMBEDDING_DIM:,} floats", count,
                 [Column("e", TypeCode.EMBEDDING, Kind.VECTOR, vectors)], data_checksum({"e": vectors}),
                 pa.table({"e": arrow}))


def _one_row_shape(rng, rows) -> Shape:
    x = np.array([42], dtype=np.int64)
    y = np.array([0.5])
    return Shape("one_row", "one-row result (int64, float64)", 1,
                 [Column("x", TypeCode.LONG, Kind.VECTOR, x), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y)],
                 data_checksum({"x": x, "y": y}), pa.table({"x": x, "y": y}), latency=True)


def _all_types_shape(rng, rows) -> Shape:
    # Imported here because that module builds on this one's Shape.
    from all_types import all_types_shape

    return all_types_shape(rng, rows(1_000_000))


_BUILDERS = {
    "numeric": _numeric_shape,
    "text": _text_shape,
    "nullable": _nullable_shape,
    "embeddings": _embedding_shape,
    "one_row": _one_row_shape,
    "numeric_4k": lambda rng, rows: _numeric_shape(rng, rows, small_packets=True),
    "all_types": _all_types_shape,
}


def protocol_response(shape: Shape) -> tuple[bytes, int, int, int]:
    """The complete HTTP response of the shape, its batch streams' size, the largest one's size and
    its packet count."""
    packets = result_packets(_batches(shape), max_payload=shape.max_payload) + [end_packet(0.25)]
    sizes, size = [], 0
    for packet in packets:
        if packet.type == MessageType.DATA:
            size += len(packet.payload)
        elif packet.type == MessageType.BATCH_END:
            sizes, size = sizes + [size], 0
    sizes.append(size)
    return http_response(packets), sum(sizes), max(sizes), len(packets)


def _batches(shape: Shape) -> list[list[Column]]:
    if shape.batch_rows is None:
        return [shape.columns]
    return [[replace(column, values=column.values[start:start + shape.batch_rows]) for column in shape.columns]
            for start in range(0, shape.rows, shape.batch_rows)]


def client_form(table: pa.Table, columns: list[Column]) -> pa.Table:
    """The table with the schema ``Client.query_arrow`` gives the same result, so that pyarrow reads
    the same columns as the client: embeddings as ``list<float32>``, and a column marked nullable
    only where the protocol lets it hold nulls (which also decides the pandas conversion's dtypes)."""
    kinds = {column.name: column.kind for column in columns}
    fields = []
    for field in table.schema:
        kind = field.type
        if pa.types.is_fixed_size_list(kind):
            kind = pa.list_(kind.value_type)
        nullable = kinds[field.name] == Kind.OPTIONAL_VECTOR or pa.types.is_null(kind)
        fields.append(pa.field(field.name, kind, nullable=nullable))
    schema = pa.schema(fields)
    return pa.Table.from_arrays([column.cast(field.type) for column, field in zip(table.columns, schema)],
                                schema=schema)


def arrow_response(table: pa.Table, batch_rows: int | None = None) -> bytes:
    """An HTTP response whose body (Content-Length framed) is the table's Arrow IPC stream, one
    record batch per ``batch_rows`` rows."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=batch_rows)
    body = sink.getvalue()
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
            b"Content-Length: %d\r\n\r\n" % body.size)
    return head + body.to_pybytes()


def register(shape: Shape, server) -> ShapeMeta:
    """Encodes the shape, hands its responses to the server and returns its metadata."""
    response, stream_bytes, largest_batch, packets = protocol_response(shape)
    query = f"bench:{shape.name}"
    server.add_result(query, response)
    arrow_query, arrow_bytes, arrow_schema = None, 0, None
    if shape.arrow_table is not None:
        table = client_form(shape.arrow_table, shape.columns)
        arrow, arrow_schema = arrow_response(table, shape.batch_rows), table.schema
        del table
        arrow_query, arrow_bytes = f"bench-arrow:{shape.name}", len(arrow)
        server.add_result(arrow_query, arrow)
    return ShapeMeta(shape.name, shape.title, shape.latency, query, arrow_query, shape.rows, len(response),
                     arrow_bytes, stream_bytes, packets, zlib.crc32(response), shape.expected,
                     base=shape.base, batches=shape.batch_count, largest_batch_bytes=largest_batch,
                     arrow_schema=arrow_schema)


@functools.lru_cache(maxsize=None)
def request_bytes(query: str, port: int) -> bytes:
    """The request the native client sends for ``query``, byte for byte (built once per query)."""
    body = query.encode()
    head = ("POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\n"
            "Content-type: application/korvel-proto\r\n"
            f"Content-Length: {len(body)}\r\n"
            "Connection: Keep-Alive\r\n\r\n")
    return head.encode() + body

"""The benchmark's result shapes: their values, their protocol and Arrow responses, their metadata."""

import functools
import zlib
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa

from korvelproto.testing import (Column, Kind, MessageType, TypeCode, end_packet, http_response,
                                 result_packets)

from checks import data_checksum

EMBEDDING_DIM = 1536
SMALL_PACKET = 4096


@dataclass
class Shape:
    """One result: the columns the server encodes and the values every reader must return."""

    name: str
    title: str
    rows: int
    columns: list[Column]
    expected: dict
    arrow_table: pa.Table | None
    max_payload: int = 1 << 20
    latency: bool = False


@dataclass(frozen=True)
class ShapeMeta:
    """What a reader process needs to know about a shape; small enough to send to each worker."""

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


def build_shapes(scale: float, names: list[str] | None = None, seed: int = 20240611) -> list[Shape]:
    """The benchmark's shapes (or only ``names``); ``scale`` shrinks the row counts (1.0: full size).

    Every shape draws from its own seeded generator, so its values do not depend on which other
    shapes are built.
    """
    rows = lambda full: max(1, int(full * scale))  # noqa: E731
    builders = {
        "numeric": lambda rng: _numeric_shape(rng, rows(10_000_000)),
        "text": lambda rng: _text_shape(rng, rows(1_000_000)),
        "nullable": lambda rng: _nullable_shape(rng, rows(1_000_000)),
        "embeddings": lambda rng: _embedding_shape(rng, rows(50_000)),
        "one_row": lambda rng: _one_row_shape(),
        "numeric_4k": lambda rng: _numeric_shape(rng, rows(10_000_000), small_packets=True),
    }
    unknown = set(names or []) - set(builders)
    if unknown:
        raise ValueError(f"unknown shapes {sorted(unknown)}; known: {', '.join(builders)}")
    # The 4 KiB cut carries the same values as the numeric result, so both use the same seed.
    seeds = {"numeric_4k": "numeric"}
    return [build(np.random.default_rng([seed, list(builders).index(seeds.get(name, name))]))
            for name, build in builders.items() if not names or name in names]


def _numeric_shape(rng, count: int, small_packets: bool = False) -> Shape:
    x = rng.integers(-(1 << 62), 1 << 62, count, dtype=np.int64)
    y = rng.standard_normal(count)
    columns = [Column("x", TypeCode.LONG, Kind.VECTOR, x), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y)]
    if small_packets:
        return Shape("numeric_4k", "numeric result cut into 4 KiB packets", count, columns, {"x": x, "y": y},
                     None, max_payload=SMALL_PACKET)
    return Shape("numeric", f"{count:,} int64 + {count:,} float64", count, columns, {"x": x, "y": y},
                 pa.table({"x": x, "y": y}))


def _text_shape(rng, count: int) -> Shape:
    lengths = rng.integers(4, 33, count)
    letters = rng.integers(0, 62, int(lengths.sum()), dtype=np.uint8)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", np.uint8)
    text = alphabet[letters].tobytes().decode("ascii")
    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    values = [text[start:end] for start, end in zip(starts, ends)]
    return Shape("text", f"{count:,} short texts (4-32 bytes)", count,
                 [Column("t", TypeCode.STRING, Kind.VECTOR, values)], {"t": values},
                 pa.table({"t": pa.array(values, pa.string())}))


def _nullable_shape(rng, count: int) -> Shape:
    values = rng.integers(-(1 << 40), 1 << 40, count, dtype=np.int64)
    nulls = rng.random(count) < 0.10
    expected = values.tolist()
    for row in np.flatnonzero(nulls).tolist():
        expected[row] = None
    return Shape("nullable", f"{count:,} nullable int64, 10 % nulls", count,
                 [Column("v", TypeCode.LONG, Kind.OPTIONAL_VECTOR, np.ma.MaskedArray(values, nulls))],
                 {"v": expected}, pa.table({"v": pa.array(values, mask=nulls)}))


def _embedding_shape(rng, count: int) -> Shape:
    matrix = rng.standard_normal((count, EMBEDDING_DIM), dtype=np.float32)
    rows = list(matrix)
    arrow = pa.FixedSizeListArray.from_arrays(pa.array(matrix.reshape(-1)), EMBEDDING_DIM)
    return Shape("embeddings", f"{count:,} embeddings of {EMBEDDING_DIM:,} floats", count,
                 [Column("e", TypeCode.EMBEDDING, Kind.VECTOR, rows)], {"e": rows}, pa.table({"e": arrow}))


def _one_row_shape() -> Shape:
    x = np.array([42], dtype=np.int64)
    y = np.array([0.5])
    return Shape("one_row", "one-row result (int64, float64)", 1,
                 [Column("x", TypeCode.LONG, Kind.VECTOR, x), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y)],
                 {"x": x, "y": y}, pa.table({"x": x, "y": y}), latency=True)


def protocol_response(shape: Shape) -> tuple[bytes, int, int]:
    """The complete HTTP response of the shape, its batch stream's size and its packet count."""
    packets = result_packets([shape.columns], max_payload=shape.max_payload) + [end_packet(0.25)]
    stream_bytes = sum(len(p.payload) for p in packets if p.type == MessageType.DATA)
    return http_response(packets), stream_bytes, len(packets)


def arrow_response(table: pa.Table) -> bytes:
    """An HTTP response whose body (Content-Length framed) is the table's Arrow IPC stream."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    body = sink.getvalue()
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apache.arrow.stream\r\n"
            b"Content-Length: %d\r\n\r\n" % body.size)
    return head + body.to_pybytes()


def register(shape: Shape, server) -> ShapeMeta:
    """Encodes the shape, hands its responses to the server and returns its metadata."""
    response, stream_bytes, packets = protocol_response(shape)
    query = f"bench:{shape.name}"
    server.add_result(query, response)
    arrow_query, arrow_bytes = None, 0
    if shape.arrow_table is not None:
        arrow = arrow_response(shape.arrow_table)
        arrow_query, arrow_bytes = f"bench-arrow:{shape.name}", len(arrow)
        server.add_result(arrow_query, arrow)
    return ShapeMeta(shape.name, shape.title, shape.latency, query, arrow_query, shape.rows, len(response),
                     arrow_bytes, stream_bytes, packets, zlib.crc32(response), data_checksum(shape.expected))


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


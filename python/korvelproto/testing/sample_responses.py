"""Valid responses of every accepted (wire type, kind) pair, with random values of a seed; and
ragged ones, well encoded but with batches whose vector columns hold different row counts.

Each pair comes alone and beside a vector column of rows, in one batch, in several batches (one of
them without rows), with no rows, and as a schema with no data; each of those is cut into packets
of several sizes. One more result holds every pair at once. Each vector pair also comes beside
rows in ragged batches (``ragged_responses``). The values are drawn from a ``random.Random``
seeded with the seed and the response's name, so a name and a seed give the same bytes again.
"""

import random
from typing import Any, Callable, Iterator

from ..wire_columns import ROWS, Kind, TypeCode
from .codes import MessageType
from .encoder import Column, data_payloads, value_layout
from .response import Packet, end_packet, http_response, result_packets, schema_payload

_U64 = 2**64 - 1
_INTERESTING_U64 = (0, 1, 2**63, _U64)
_INTERESTING_I64 = (0, -1, 1, -2**63, 2**63 - 1)
_INTERESTING_F64 = (0.0, -0.0, 1.5, float("inf"), float("-inf"), float("nan"), 5e-324, 1e300)
_TEXT_PIECES = ("", "a", "é", "grüße", "✓", "日本", "🙂", " ", "\x00", "x" * 40)

# Rows per batch of the shapes of a result, and whether a BATCH_END follows the last batch (None:
# the encoder's choice, after the last batch exactly when there are several).
SHAPES = {
    "one batch": ([3], None),
    "one batch, BATCH_END": ([2], True),
    "three batches": ([2, 0, 3], None),
    "last batch empty": ([1, 2, 0], None),
    "no rows": ([0], None),
    "two batches, no BATCH_END after the last": ([2, 1], False),
}
RAGGED_SHAPES = {
    # Rows per batch of the rows column and of the column beside it.
    "ragged first batch, totals agree": ([(3, 2), (1, 2)], None),
    "ragged middle batch": ([(1, 1), (2, 3), (1, 1)], None),
    "ragged last batch": ([(2, 2), (3, 1)], None),
    "ragged only batch": ([(1, 3)], None),
}
SCHEMA_ONLY = "schema only"
CUTS = (1 << 20, 64, 16, 0)
"""DATA payload sizes the batches are cut at; 0 stands for the smallest size the encoder can cut at."""


def sample_responses(seed: int) -> Iterator[tuple[str, bytes]]:
    """(name, response) of every valid sample."""
    for row in ROWS:
        pair = (TypeCode(row.type), Kind(row.kind))
        for beside_rows in (False, True):
            for shape in (*SHAPES, SCHEMA_ONLY):
                for cut in CUTS:
                    name = _name(pair, beside_rows, shape, cut)
                    yield name, sample_response(name, seed)
    for shape in ("one batch", "three batches"):
        for cut in CUTS:
            name = f"every pair, {shape}, cut {cut}"
            yield name, sample_response(name, seed)


def ragged_responses(seed: int) -> Iterator[tuple[str, bytes]]:
    """(name, response) of every vector pair beside rows in every ragged shape and cut."""
    for row in ROWS:
        if row.kind in (Kind.VECTOR, Kind.OPTIONAL_VECTOR):
            for shape in RAGGED_SHAPES:
                for cut in CUTS:
                    name = _name((TypeCode(row.type), Kind(row.kind)), True, shape, cut)
                    yield name, sample_response(name, seed)


def sample_response(name: str, seed: int) -> bytes:
    """The response of a sample's name (as ``sample_responses`` gives it)."""
    rng = random.Random(f"{seed}/{name}")
    words = name.split(", ")
    if words[0] == "every pair":
        pairs, beside_rows = [(TypeCode(row.type), Kind(row.kind)) for row in ROWS], True
    else:
        type_name, kind_name = words[0].split(" ")
        pairs, beside_rows = [(TypeCode[type_name], Kind[kind_name])], words[1] == "beside rows"
    shape = ", ".join(words[1 + (words[0] != "every pair"):-1])
    cut = int(words[-1].removeprefix("cut "))
    if shape == SCHEMA_ONLY:
        columns = _batch(rng, pairs, beside_rows, 0)
        return http_response([Packet(MessageType.SCHEMA, schema_payload(columns)), end_packet(_time(rng))])
    counts, batch_end_after_last = SHAPES.get(shape) or RAGGED_SHAPES[shape]
    batches = [_batch(rng, pairs, beside_rows, count) for count in counts]
    max_payload = cut or _smallest_cut(batches)
    packets = result_packets(batches, max_payload=max_payload, batch_end_after_last=batch_end_after_last)
    return http_response(packets + [end_packet(_time(rng))])


def _name(pair: tuple[TypeCode, Kind], beside_rows: bool, shape: str, cut: int) -> str:
    company = "beside rows" if beside_rows else "alone"
    return f"{pair[0].name} {pair[1].name}, {company}, {shape}, cut {cut}"


def _batch(rng: random.Random, pairs: list[tuple[TypeCode, Kind]], beside_rows: bool,
           count: int | tuple[int, int]) -> list[Column]:
    """A batch of ``count`` rows, or of ``count[0]`` in the rows column and ``count[1]`` in the others."""
    rows, others = count if isinstance(count, tuple) else (count, count)
    columns = [Column("rows", TypeCode.LONG, Kind.VECTOR, [_draw_i64(rng) for _ in range(rows)])] if beside_rows else []
    for type_code, kind in pairs:
        name = f"{type_code.name.lower()}_{kind.name.lower()}"
        columns.append(Column(name, type_code, kind, _values(rng, type_code, kind, others)))
    return columns


def _values(rng: random.Random, type_code: TypeCode, kind: Kind, count: int) -> Any:
    draw = _draw(type_code)
    if kind == Kind.VECTOR:
        return [draw(rng) for _ in range(count)]
    if kind == Kind.OPTIONAL_VECTOR:
        return [None if rng.random() < 0.3 else draw(rng) for _ in range(count)]
    if kind == Kind.CONSTANT:
        return draw(rng)
    return None if rng.random() < 0.3 else draw(rng)


def _smallest_cut(batches: list[list[Column]]) -> int:
    """The smallest DATA payload size the encoder can cut these batches at."""
    size = 2
    while True:
        try:
            for batch in batches:
                data_payloads(batch, size)
            return size
        except ValueError:
            size += 1


def _time(rng: random.Random) -> float:
    return rng.choice((0.0, 1.5, 0.25, 1234.5))


def _draw_u64(rng: random.Random) -> int:
    return rng.choice(_INTERESTING_U64) if rng.random() < 0.3 else rng.randrange(1 << rng.choice((8, 32, 64)))


def _draw_i64(rng: random.Random) -> int:
    return rng.choice(_INTERESTING_I64) if rng.random() < 0.3 else rng.randrange(-2**31, 2**31)


def _draw_f64(rng: random.Random) -> float:
    return rng.choice(_INTERESTING_F64) if rng.random() < 0.3 else rng.uniform(-1e6, 1e6)


def _draw_text(rng: random.Random) -> str:
    return "".join(rng.choice(_TEXT_PIECES) for _ in range(rng.randrange(4)))


def _draw_embedding(rng: random.Random) -> list[float]:
    # Rows of one length are as common as rows of several: the Arrow type may depend on it.
    length = rng.choice((0, 1, 3, 3, 3, 8))
    return [rng.choice((0.5, -2.0, 1e-3, 3.25)) for _ in range(length)]


def _draw_id_list(rng: random.Random) -> list[int]:
    return [_draw_u64(rng) for _ in range(rng.randrange(4))]


def _draw_entities(rng: random.Random) -> list[tuple[int, int]]:
    return [(rng.choice((0, 1, 2)), _draw_u64(rng)) for _ in range(rng.randrange(4))]


def _draw_bits(bits: int) -> Callable[[random.Random], int]:
    return lambda rng: rng.choice((0, 1, (1 << bits) - 1)) if rng.random() < 0.3 else rng.randrange(1 << bits)


def _draw_byte(rng: random.Random) -> int:
    # The bytes both one-byte types take: bools (any byte) and value types (0 to 6).
    return rng.choice((0, 1, 1, 2, 3, 4, 5, 6))


# How values are drawn, by the encoder's layout of their type (so that a new wire type of a known
# layout needs nothing here).
_FIXED_DRAWS: dict[str, Callable[[random.Random], Any]] = {
    "<u8": _draw_u64, "<i8": _draw_i64, "<f8": _draw_f64, "u1": _draw_byte, "<u2": _draw_bits(16),
    "<u4": _draw_bits(32),
}
_PREFIXED_DRAWS: dict[str | None, Callable[[random.Random], Any]] = {
    None: _draw_text, "<f4": _draw_embedding, "<u8": _draw_id_list,
}


def _draw(type_code: int) -> Callable[[random.Random], Any]:
    layout, element = value_layout(type_code)
    if layout == "fixed":
        assert element is not None
        return _FIXED_DRAWS[element]
    if layout == "length-prefixed":
        return _PREFIXED_DRAWS[element]
    return _draw_entities if layout == "entities" else lambda rng: None

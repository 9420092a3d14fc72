"""The shape with a column of every type and kind that ``query`` accepts.

Types as the reference encoder names them (``TypeCode``): every one as a plain column, the six
that can be null also as nullable columns (10 % nulls) and as constants, and the null constant.
Left out because ``query`` refuses them: identifier lists (ID_LIST) and nullable constants of any
type. Embeddings are short here (8 floats), so that a million rows stay a few hundred MB.
"""

import numpy as np
import pyarrow as pa

from korvelproto.testing import Column, Kind, TypeCode

from checks import data_checksum, entity_column_checksum
from shapes import Shape, short_texts

EMBEDDING_DIM = 8
NULL_SHARE = 0.10
VALUE_TYPE_NAMES = ["Invalid", "Int64", "UInt64", "Double", "String", "Bool", "Embedding"]
ENTITY_TYPE = pa.struct([("type", pa.string()), ("id", pa.uint64())])
IDENTIFIERS = [  # name, type code, largest value the wire width holds
    ("id1", TypeCode.ID1, 2**64 - 1), ("id2", TypeCode.ID2, 2**64 - 1), ("id3", TypeCode.ID3, 2**64 - 1),
    ("id4", TypeCode.ID4, 2**16 - 1), ("id5", TypeCode.ID5, 2**64 - 1), ("id6", TypeCode.ID6, 2**32 - 1),
    ("commit", TypeCode.COMMIT_HASH, 2**64 - 1),
]


class _Builder:
    """Collects the shape's columns three ways: as encoded, as ``query`` returns them, as Arrow."""

    def __init__(self, rows: int) -> None:
        self.rows = rows
        self.columns: list[Column] = []
        self.expected: dict[str, str] = {}
        self.arrow: dict[str, pa.Array] = {}

    def add(self, column: Column, query_values, arrow: pa.Array) -> None:
        self.columns.append(column)
        self.expected[column.name] = data_checksum({column.name: query_values})[column.name]
        self.arrow[column.name] = arrow


def all_types_shape(rng, rows: int) -> Shape:
    builder = _Builder(rows)
    _add_numbers(builder, rng)
    _add_texts_and_embeddings(builder, rng)
    _add_entity_lists(builder, rng)
    _add_constants(builder, rng)
    return Shape("all_types", f"{rows:,} rows, {len(builder.columns)} columns of every accepted type and kind",
                 rows, builder.columns, builder.expected, pa.table(builder.arrow))


def _add_numbers(builder: _Builder, rng) -> None:
    rows = builder.rows
    numbers = {
        TypeCode.UNSIGNED_LONG: ("u64", rng.integers(0, 2**63 - 1, rows, dtype=np.uint64), pa.uint64()),
        TypeCode.LONG: ("i64", rng.integers(-(1 << 62), 1 << 62, rows, dtype=np.int64), pa.int64()),
        TypeCode.DOUBLE: ("f64", rng.standard_normal(rows), pa.float64()),
        TypeCode.CUSTOM_BOOL: ("flag", rng.integers(0, 2, rows, dtype=np.uint8), pa.bool_()),
    }
    for code, (name, values, arrow_type) in numbers.items():
        builder.add(Column(name, code, Kind.VECTOR, values), values, pa.array(values, arrow_type))
        # Nullable columns carry other values than the plain ones (the upper half of the rows first);
        # integers stay within 2**40, as in the nullable shape, because pyarrow's to_pandas makes
        # nullable integers float64, exact only up to 2**53.
        shuffled = np.roll(values, rows // 2)
        if code in (TypeCode.UNSIGNED_LONG, TypeCode.LONG):
            shuffled = shuffled >> (shuffled.dtype.itemsize * 8 - 41)
        nulls = rng.random(rows) < NULL_SHARE
        as_python = shuffled.astype(bool).tolist() if code == TypeCode.CUSTOM_BOOL else shuffled.tolist()
        builder.add(Column(f"{name}_null", code, Kind.OPTIONAL_VECTOR, np.ma.MaskedArray(shuffled, nulls)),
                    _with_nulls(as_python, nulls), pa.array(shuffled, arrow_type, mask=nulls))
    codes = rng.integers(1, len(VALUE_TYPE_NAMES), rows, dtype=np.uint8)
    names = [VALUE_TYPE_NAMES[code] for code in codes.tolist()]
    builder.add(Column("value_type", TypeCode.VALUE_TYPE, Kind.VECTOR, codes), names, pa.array(names, pa.string()))
    for name, code, largest in IDENTIFIERS:
        values = rng.integers(0, largest, rows, dtype=np.uint64, endpoint=True)
        builder.add(Column(name, code, Kind.VECTOR, values), values, pa.array(values, pa.uint64()))


def _add_texts_and_embeddings(builder: _Builder, rng) -> None:
    rows = builder.rows
    texts = short_texts(rng, rows, 4, 16)
    builder.add(Column("text", TypeCode.STRING, Kind.VECTOR, texts), texts, pa.array(texts, pa.string()))
    nulls = rng.random(rows) < NULL_SHARE
    nullable_texts = _with_nulls(texts[rows // 2:] + texts[:rows // 2], nulls)
    builder.add(Column("text_null", TypeCode.STRING, Kind.OPTIONAL_VECTOR, nullable_texts), nullable_texts,
                pa.array(nullable_texts, pa.string()))

    matrix = rng.standard_normal((rows, EMBEDDING_DIM), dtype=np.float32)
    vectors = list(matrix)
    builder.add(Column("embedding", TypeCode.EMBEDDING, Kind.VECTOR, vectors), vectors, _float_lists(matrix))
    nulls = rng.random(rows) < NULL_SHARE
    nullable_vectors = _with_nulls(list(matrix[::-1]), nulls)
    builder.add(Column("embedding_null", TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR, nullable_vectors),
                nullable_vectors, _float_lists(matrix[::-1], nulls))


def _add_entity_lists(builder: _Builder, rng) -> None:
    """Lists of 0 to 3 nodes and edges per row."""
    lengths = rng.integers(0, 4, builder.rows)
    is_edge = rng.random(int(lengths.sum())) < 0.5
    ids = rng.integers(0, 2**64 - 1, len(is_edge), dtype=np.uint64, endpoint=True)
    ends = np.cumsum(lengths).tolist()
    pairs = list(zip(is_edge.tolist(), ids.tolist()))
    encoded = [pairs[end - length:end] for end, length in zip(ends, lengths.tolist())]
    entries = pa.StructArray.from_arrays([pa.array(np.where(is_edge, "edge", "node"), pa.string()), pa.array(ids)],
                                         fields=list(ENTITY_TYPE))
    offsets = pa.array(np.concatenate(([0], ends)).astype(np.int32))
    builder.columns.append(Column("entities", TypeCode.ENTITY_LIST, Kind.VECTOR, encoded))
    builder.expected["entities"] = entity_column_checksum(lengths, is_edge, ids)
    builder.arrow["entities"] = pa.ListArray.from_arrays(offsets, entries)


def _add_constants(builder: _Builder, rng) -> None:
    rows = builder.rows
    embedding = rng.standard_normal(EMBEDDING_DIM, dtype=np.float32)
    constants = [  # name, type code, value, value as numpy (None: a list of Python values), Arrow type
        ("u64_const", TypeCode.UNSIGNED_LONG, 2**63 + 5, np.uint64, pa.uint64()),
        ("i64_const", TypeCode.LONG, -7, np.int64, pa.int64()),
        ("f64_const", TypeCode.DOUBLE, 0.25, np.float64, pa.float64()),
        ("flag_const", TypeCode.CUSTOM_BOOL, 1, np.uint8, pa.bool_()),
        ("text_const", TypeCode.STRING, "the same text in every row", None, pa.string()),
    ]
    for name, code, value, dtype, arrow_type in constants:
        repeated = np.full(rows, value, dtype) if dtype is not None else [value] * rows
        arrow = pa.repeat(pa.scalar(bool(value) if code == TypeCode.CUSTOM_BOOL else value, arrow_type), rows)
        builder.add(Column(name, code, Kind.CONSTANT, value), repeated, arrow)
    builder.add(Column("embedding_const", TypeCode.EMBEDDING, Kind.CONSTANT, embedding), [embedding] * rows,
                _float_lists(np.broadcast_to(embedding, (rows, EMBEDDING_DIM))))
    builder.add(Column("null_const", TypeCode.PROPERTY_NULL, Kind.CONSTANT), [None] * rows, pa.nulls(rows))


def _with_nulls(values: list, nulls: np.ndarray) -> list:
    for row in np.flatnonzero(nulls).tolist():
        values[row] = None
    return values


def _float_lists(matrix: np.ndarray, nulls: np.ndarray | None = None) -> pa.Array:
    """``list<float32>`` rows of the matrix; a null row keeps its floats out of the values."""
    rows, width = matrix.shape
    present = np.ones(rows, bool) if nulls is None else ~nulls
    lengths = np.where(present, width, 0)
    offsets = np.concatenate(([0], np.cumsum(lengths))).astype(np.int32)
    values = pa.array(np.ascontiguousarray(matrix[present]).reshape(-1))
    mask = None if nulls is None else pa.array(nulls)
    return pa.ListArray.from_arrays(pa.array(offsets), values, mask=mask)

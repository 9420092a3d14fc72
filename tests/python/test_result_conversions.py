"""Every valid result through every conversion, against the reference server: ``to_arrow``,
``to_pandas`` and ``to_polars`` of ``query``'s dictionary give what ``query_arrow``, ``query_df``
and ``query_polars`` give (the schema included); the dictionary itself is the module's."""

import pickle

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvelproto
from korvelproto import to_arrow, to_pandas, to_polars
from korvelproto.testing import Column, Kind, TypeCode, result_response
from korvelproto.wire_columns import ROWS

from expected_values import assert_same
from test_result_stream import PAIRS

# The values of every pair that `query` takes: three rows of a vector, or a constant's value.
TAKEN = {(type_code, kind): values for type_code, kind, values, _ in PAIRS
         if any(row.dtype is not None for row in ROWS if (row.type, row.kind) == (type_code, kind))}


def column(type_code, kind, rows):
    """The column under test, "c", holding `rows` rows of its values (-1: the three reversed; a
    constant: its value)."""
    values = TAKEN[type_code, kind]
    if kind == Kind.CONSTANT:
        return Column("c", type_code, kind, values)
    return Column("c", type_code, kind, values[:rows] if rows >= 0 else values[::-1])


def counter(rows):
    return Column("n", TypeCode.LONG, Kind.VECTOR, list(range(abs(rows) if rows >= 0 else 3)))


# Shapes of a result, as the rows of each batch (-1: the three rows reversed); "alone" leaves the
# counter column out.
SHAPES = {"one batch": [3], "batches": [3, -1, 0], "no rows": [0], "alone": [3]}


def shaped_result(type_code, kind, shape):
    batches = [[column(type_code, kind, rows)] if shape == "alone" else [counter(rows), column(type_code, kind, rows)]
               for rows in SHAPES[shape]]
    return result_response(batches, time=0.25)


# Results that no pair and shape above makes.
SPECIAL = {
    "constant empty embedding": [[counter(2), Column("c", TypeCode.EMBEDDING, Kind.CONSTANT, [])]],
    "constant empty embedding alone": [[Column("c", TypeCode.EMBEDDING, Kind.CONSTANT, [])]],
    "embeddings of one length": [[counter(3), Column("c", TypeCode.EMBEDDING, Kind.VECTOR, [[1.0, 2.0]] * 3)]],
    "nullable embeddings of one length": [[counter(3), Column("c", TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR,
                                                               [[1.0], None, [2.0]])]],
    "empty embeddings": [[counter(2), Column("c", TypeCode.EMBEDDING, Kind.VECTOR, [[], []])]],
    "constants of no rows": [[counter(0), Column("k", TypeCode.LONG, Kind.CONSTANT, 5),
                              Column("s", TypeCode.STRING, Kind.CONSTANT, "x"),
                              Column("z", TypeCode.PROPERTY_NULL, Kind.CONSTANT, None)]],
    "constants alone": [[Column("k", TypeCode.LONG, Kind.CONSTANT, 5), Column("s", TypeCode.STRING, Kind.CONSTANT, "")]],
    "unnamed": [[Column("", TypeCode.LONG, Kind.VECTOR, [1]), Column("", TypeCode.STRING, Kind.VECTOR, ["a"])]],
}
REPEATED_NAMES = [[Column("x", TypeCode.STRING, Kind.VECTOR, ["a"]), Column("x", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [None])]]

# A null constant alone sends no DATA byte: `query` gives it one row, a stream none. The two paths
# disagree there on the row count itself, which the conversions of the dictionary cannot mend.
CASES = [(f"{t.name}-{k.name}-{shape}", shaped_result(t, k, shape)) for t, k in TAKEN for shape in SHAPES
         if (t, shape) != (TypeCode.PROPERTY_NULL, "alone")]
CASES += [(name, result_response(batches, time=0.25)) for name, batches in SPECIAL.items()]
CASES += [("repeated names", result_response(REPEATED_NAMES))]
COMPARED = [name for name, _ in CASES if name != "repeated names"]


@pytest.fixture(scope="module")
def kp(reference_server):
    reference_server.clear()
    for name, response in CASES:
        reference_server.add_result(name, response)
    with korvelproto.connect(reference_server.host, reference_server.port) as client:
        yield client


@pytest.mark.parametrize("name", COMPARED)
def test_a_valid_result_converts_to_the_stream_s_table_and_frames(kp, name):
    result = kp.query(name)
    table = kp.query_arrow(name)

    converted = to_arrow(result)
    assert converted.schema.equals(table.schema, check_metadata=True)
    assert converted.equals(table)
    frame, expected_frame = to_pandas(result), kp.query_df(name)
    pd.testing.assert_frame_equal(frame, expected_frame)
    assert frame.attrs == expected_frame.attrs
    assert to_polars(result).equals(kp.query_polars(name))


def test_a_repeated_name_gives_the_later_column_s_field(kp):
    assert to_arrow(kp.query("repeated names")).schema.field("x") == kp.query_arrow("repeated names").schema[1]


@pytest.mark.parametrize("name", ["LONG-OPTIONAL_VECTOR-batches", "EMBEDDING-VECTOR-one batch",
                                  "STRING-CONSTANT-no rows", "ENTITY_LIST-VECTOR-batches", "unnamed"])
def test_the_dictionary_is_the_module_s_and_keeps_its_schema_through_pickling(kp, name):
    result = kp.query(name)
    raw = kp._native.query(name)
    assert isinstance(result, dict)
    assert_same(dict(result), raw, "result")
    copy = pickle.loads(pickle.dumps(result))
    assert to_arrow(copy).equals(kp.query_arrow(name))
    assert to_arrow(copy).schema.equals(kp.query_arrow(name).schema, check_metadata=True)


def test_a_plain_dictionary_gets_the_schema_its_values_show():
    res = {"data": {"n": np.array([1, 2]), "t": ["a", None], "e": [np.ones(2, np.float32)] * 2, "z": [None, None]},
           "dtypes": {"n": "Int64", "t": "String", "e": "Embedding", "z": "Null"}, "time": 0.5}
    assert to_arrow(res).schema == pa.schema([pa.field("n", pa.int64(), nullable=False), pa.field("t", pa.string()),
                                              pa.field("e", pa.list_(pa.float32()), nullable=False),
                                              pa.field("z", pa.null())])


def test_a_type_name_that_no_column_has_is_refused():
    res = {"data": {"x": [1]}, "dtypes": {"x": "Decimal"}, "time": 0.0}
    with pytest.raises(korvelproto.ProtocolError,
                       match="^Column 'x' has the type name 'Decimal', which no result column has$"):
        to_arrow(res)

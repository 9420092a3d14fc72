"""Every valid result through every conversion, against the reference server: ``to_arrow`` of
``query``'s dictionary has the schema and values of ``query_arrow``, and pandas and polars take it;
the dictionary itself is the module's."""

import pickle

import numpy as np
import pyarrow as pa
import pytest

import korvelproto
from korvelproto import to_arrow, to_pandas, to_polars
from korvelproto.testing import Column, Kind, TypeCode, result_response
from korvelproto.wire_columns import ROWS

U64_MAX = 2**64 - 1
IDS = [1, 0, 65535]

# Per wire type: (values of a vector, of a nullable vector, a constant), three rows each.
SAMPLES = {
    TypeCode.UNSIGNED_LONG: ([0, 1, U64_MAX], [1, None, U64_MAX], U64_MAX),
    TypeCode.LONG: ([-2**63, 0, 2**63 - 1], [None, -5, None], -7),
    TypeCode.DOUBLE: ([0.5, -1e300, np.inf], [0.25, None, -3.0], 2.5),
    TypeCode.STRING: (["a", "", "grüße ✓"], ["x" * 40, None, ""], "same"),
    TypeCode.CUSTOM_BOOL: ([0, 1, 2], [0, None, 2], 1),
    TypeCode.EMBEDDING: ([[1.5, -2.0], [], [0.25] * 20], [None, [3.0], None], [1.0, 2.0, 3.0]),
    TypeCode.ENTITY_LIST: ([[(False, 5), (True, 9)], [], [(True, U64_MAX)]], None, None),
    TypeCode.VALUE_TYPE: ([6, 0, 3], None, None),
    TypeCode.ID1: (IDS, None, 2),
    TypeCode.ID2: (IDS, None, 3),
    TypeCode.ID3: (IDS, None, None),
    TypeCode.ID4: (IDS, None, None),
    TypeCode.ID5: (IDS, None, None),
    TypeCode.ID6: (IDS, None, None),
    TypeCode.COMMIT_HASH: ([0xdeadbeef, U64_MAX, 0], None, None),
    TypeCode.PROPERTY_NULL: (None, None, None),
}
KIND_SAMPLE = {Kind.VECTOR: 0, Kind.OPTIONAL_VECTOR: 1, Kind.CONSTANT: 2}
TAKEN = [(TypeCode(row.type), Kind(row.kind)) for row in ROWS if row.dtype is not None]


def column(type_code, kind, rows):
    """The column under test, "c", holding `rows` rows of its sample (a constant: its value)."""
    value = SAMPLES[type_code][KIND_SAMPLE[kind]]
    if kind == Kind.CONSTANT:
        return Column("c", type_code, kind, value)
    return Column("c", type_code, kind, value[:rows] if rows >= 0 else value[::-1])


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

CASES = [(f"{t.name}-{k.name}-{shape}", shaped_result(t, k, shape)) for t, k in TAKEN for shape in SHAPES
         if not (shape == "alone" and t == TypeCode.PROPERTY_NULL)]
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
    assert to_pandas(result).shape == table.shape
    assert to_polars(result).equals(kp.query_polars(name))


def test_a_repeated_name_gives_the_later_column_s_field(kp):
    assert to_arrow(kp.query("repeated names")).schema.field("x") == kp.query_arrow("repeated names").schema[1]


def plain(values):
    """A column's values in a form that compares by value: numpy arrays as (dtype, list)."""
    if isinstance(values, np.ndarray):
        return values.dtype, values.tolist()
    return [plain(value) if isinstance(value, (np.ndarray, list)) else value for value in values]


@pytest.mark.parametrize("name", ["LONG-OPTIONAL_VECTOR-batches", "EMBEDDING-VECTOR-one batch",
                                  "STRING-CONSTANT-no rows", "ENTITY_LIST-VECTOR-batches", "unnamed"])
def test_the_dictionary_is_the_module_s_and_keeps_its_schema_through_pickling(kp, name):
    result = kp.query(name)
    raw = kp._native.query(name)
    assert isinstance(result, dict) and list(result) == list(raw) == ["data", "dtypes", "time"]
    assert (result["dtypes"], result["time"]) == (raw["dtypes"], raw["time"])
    assert {key: plain(values) for key, values in result["data"].items()} == \
        {key: plain(values) for key, values in raw["data"].items()}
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

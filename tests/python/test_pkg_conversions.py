"""Conversions of result dictionaries into pandas, pyarrow and polars frames, checked with the real libraries."""

import subprocess
import sys

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import korvelproto
from korvelproto import ProtocolError, to_arrow, to_pandas, to_polars
from korvelproto.install_hint import install_command
from korvelproto.testing import Column, Kind, TypeCode, result_response

NUMERIC = [("Int64", np.int64), ("UInt64", np.uint64), ("Double", np.float64)]


def result(time=0.0, **columns):
    """A result dictionary from name=(type name, values) pairs, the shape the module returns."""
    return {"data": {name: values for name, (_, values) in columns.items()},
            "dtypes": {name: dtype for name, (dtype, _) in columns.items()},
            "time": time}


def first_buffer_address(array: pa.Array) -> int:
    return array.buffers()[1].address


@pytest.mark.parametrize("dtype_name, numpy_type", NUMERIC)
def test_numeric_arrays_are_taken_over_without_copy(dtype_name, numpy_type):
    values = np.array([3, 1, 2**40, 7], dtype=numpy_type)
    res = result(x=(dtype_name, values))

    frame = to_pandas(res)
    assert frame["x"].dtype == numpy_type
    assert np.shares_memory(frame["x"].to_numpy(), values)

    column = to_arrow(res).column("x")
    assert column.type == pa.from_numpy_dtype(numpy_type)
    assert column.num_chunks == 1 and first_buffer_address(column.chunk(0)) == values.ctypes.data

    series = to_polars(res)["x"]
    assert np.shares_memory(series.to_numpy(), values)
    assert series.to_list() == values.tolist()


NULLABLE = [
    ("Int64", [5, None, -(2**63), 0], "Int64", pa.int64(), pl.Int64),
    ("UInt64", [None, 2**64 - 1, 1], "UInt64", pa.uint64(), pl.UInt64),
    ("Double", [0.5, None, float("inf"), -2.25], "Float64", pa.float64(), pl.Float64),
    ("Bool", [True, None, False, None], "boolean", pa.bool_(), pl.Boolean),
]


@pytest.mark.parametrize("dtype_name, values, pandas_dtype, arrow_type, polars_type", NULLABLE)
def test_nullable_lists_become_nullable_columns(dtype_name, values, pandas_dtype, arrow_type, polars_type):
    nulls = [value is None for value in values]
    res = result(x=(dtype_name, values))

    series = to_pandas(res)["x"]
    assert str(series.dtype) == pandas_dtype
    assert series.isna().tolist() == nulls
    assert [None if missing else value for value, missing in zip(series.tolist(), nulls)] == values

    column = to_arrow(res).column("x")
    assert column.type == arrow_type
    assert column.null_count == sum(nulls)
    assert column.to_pylist() == values

    polars_series = to_polars(res)["x"]
    assert polars_series.dtype == polars_type
    assert polars_series.to_list() == values


def test_nullable_integer_prints_as_pandas_na():
    frame = to_pandas(result(n=("Int64", [1, None])))
    assert "<NA>" in frame.to_string()
    assert frame["n"][1] is pd.NA


def test_bool_bytes_become_booleans_where_any_nonzero_byte_is_true():
    res = result(b=("Bool", np.array([0, 1, 2, 255], dtype=np.uint8)))
    expected = [False, True, True, True]
    assert to_pandas(res)["b"].dtype == np.bool_
    assert to_pandas(res)["b"].tolist() == expected
    assert to_arrow(res).column("b").type == pa.bool_()
    assert to_arrow(res).column("b").to_pylist() == expected
    assert to_polars(res)["b"].to_list() == expected


def test_text_with_nulls():
    values = ["Ada", None, "", "Zoë"]
    res = result(s=("String", values))
    series = to_pandas(res)["s"]
    assert str(series.dtype) == "string"
    assert series.isna().tolist() == [False, True, False, False]
    assert to_arrow(res).column("s").type == pa.string()
    assert to_arrow(res).column("s").to_pylist() == values
    assert to_polars(res)["s"].to_list() == values


def embeddings(*lengths):
    return [None if n is None else np.arange(n, dtype=np.float32) / 4 + i for i, n in enumerate(lengths)]


@pytest.mark.parametrize("lengths", [(3, 3, 3), (3, None, 3), (2, 0)], ids=["equal", "with-null", "empty-row"])
def test_embeddings_keep_one_float32_array_per_row(lengths):
    rows = embeddings(*lengths)
    frame = to_pandas(result(e=("Embedding", rows)))
    assert frame["e"].dtype == object
    assert all(cell is row for cell, row in zip(frame["e"], rows))


@pytest.mark.parametrize("lengths", [(3, None, 3), (3, 3), (0, 0), (2, 3, None), (2, 0), ()],
                         ids=["equal-with-null", "equal", "all-empty", "mixed", "empty-row", "no-rows"])
def test_embeddings_become_float32_lists_whatever_their_lengths(lengths):
    rows = embeddings(*lengths)
    res = result(e=("Embedding", rows))
    column = to_arrow(res).column("e")
    assert column.type == pa.list_(pa.float32())
    assert column.to_pylist() == [None if row is None else row.tolist() for row in rows]
    series = to_polars(res)["e"]
    assert series.dtype == pl.List(pl.Float32)
    assert series.null_count() == lengths.count(None)


def test_entity_lists_become_lists_of_type_and_id():
    rows = [[{"type": "node", "id": 5}, {"type": "edge", "id": 9}], [], [{"type": "node", "id": 2**64 - 1}]]
    res = result(path=("EntityList", rows))
    frame = to_pandas(res)
    assert frame["path"].tolist() == rows
    column = to_arrow(res).column("path")
    assert column.type == pa.list_(pa.struct([("type", pa.string()), ("id", pa.uint64())]))
    assert column.to_pylist() == rows
    assert to_polars(res)["path"].to_list() == rows


def test_null_columns():
    res = result(nothing=("Null", [None, None]), x=("Int64", np.array([1, 2])))
    assert to_pandas(res)["nothing"].tolist() == [None, None]
    assert to_arrow(res).column("nothing").type == pa.null()
    assert to_polars(res)["nothing"].dtype == pl.Null
    assert to_polars(res)["nothing"].len() == 2


def test_column_order_time_and_type_names_are_kept():
    res = result(time=1.5, b=("String", ["x"]), a=("Double", np.array([1.0])), c=("Int64", [None]))
    frame = to_pandas(res)
    assert list(frame.columns) == ["b", "a", "c"]
    assert frame.attrs == {"dtypes": res["dtypes"], "time": 1.5}
    table = to_arrow(res)
    assert table.column_names == ["b", "a", "c"]
    assert float(table.schema.metadata[b"time"]) == 1.5
    assert to_polars(res).columns == ["b", "a", "c"]


@pytest.mark.parametrize("res", [result(), result(x=("Int64", np.array([], dtype=np.int64)), s=("String", []))],
                         ids=["no-columns", "no-rows"])
def test_empty_results(res):
    assert to_pandas(res).shape == (0, len(res["data"]))
    assert to_arrow(res).shape == (0, len(res["data"]))
    assert to_polars(res).shape == (0, len(res["data"]))


@pytest.mark.parametrize("convert", [to_pandas, to_arrow, to_polars])
def test_columns_of_different_lengths_are_refused(convert):
    res = result(a=("Int64", np.arange(3)), b=("Int64", np.arange(5)))
    with pytest.raises(ProtocolError, match="^Result columns have different row counts: 'a' has 3, 'b' has 5$"):
        convert(res)


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_importing_the_package_imports_no_dataframe_library():
    done = run_python("import sys, korvelproto\n"
                      "print(sorted(m for m in ('pandas', 'pyarrow', 'polars') if m in sys.modules))")
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


@pytest.mark.parametrize("convert, library, extra", [
    ("to_pandas", "pandas", "pandas"), ("to_arrow", "pyarrow", "arrow"), ("to_polars", "polars", "polars")])
def test_a_missing_library_names_the_extra_to_install(convert, library, extra):
    done = run_python(f"import sys; sys.modules[{library!r}] = None\n"
                      "import korvelproto\n"
                      "try:\n"
                      f"    korvelproto.{convert}({{'data': {{}}, 'dtypes': {{}}, 'time': 0.0}})\n"
                      "except ImportError as error:\n"
                      "    print(error)\n")
    assert done.stdout == (f"this needs {library}, which is not installed: "
                           f"{install_command(extra)}\n"), done.stderr


# End to end: frames of real query results from the reference server.

ALL_KINDS = [
    Column("id", TypeCode.ID1, Kind.VECTOR, np.array([16, 32, 48], dtype=np.uint64)),
    Column("age", TypeCode.LONG, Kind.VECTOR, np.array([31, 45, 27])),
    Column("rank", TypeCode.LONG, Kind.OPTIONAL_VECTOR, [3, None, 1]),
    Column("score", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [None, 0.25, 9.5]),
    Column("member", TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_VECTOR, [True, False, None]),
    Column("name", TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["Ada", None, "Kofi"]),
    Column("embedding", TypeCode.EMBEDDING, Kind.VECTOR, [[0.5, 1.5], [2.0, -1.0], [0.0, 0.25]]),
    Column("friends", TypeCode.ENTITY_LIST, Kind.VECTOR, [[(False, 32)], [], [(True, 7), (False, 16)]]),
    Column("graph", TypeCode.STRING, Kind.CONSTANT, "social"),
]


@pytest.fixture
def client(server):
    server.add_result("q", result_response([ALL_KINDS], time=0.75))
    with korvelproto.connect(server.host, server.port) as c:
        yield c


def test_query_df_gives_nullable_dtypes_and_shared_numeric_columns(client):
    frame = client.query_df("q")
    assert [str(t) for t in frame.dtypes] == [
        "uint64", "int64", "Int64", "Float64", "boolean", "string", "object", "object", "string"]
    assert frame["rank"].isna().tolist() == [False, True, False]
    assert frame["rank"][1] is pd.NA
    assert frame.attrs["time"] == 0.75
    assert frame["friends"].tolist() == [[{"type": "node", "id": 32}], [],
                                         [{"type": "edge", "id": 7}, {"type": "node", "id": 16}]]
    assert frame["graph"].tolist() == ["social"] * 3


def test_query_df_gives_the_entity_lists_of_every_batch(server):
    first = [[(False, 32)], [], [(True, 7), (False, 16)]]
    second = [[(True, 2**64 - 1)], [(False, 0), (False, 1), (True, 2)]]
    server.add_result("e", result_response([[Column("friends", TypeCode.ENTITY_LIST, Kind.VECTOR, rows)]
                                            for rows in (first, [], second)]))
    with korvelproto.connect(server.host, server.port) as c:
        frame = c.query_df("e")
    expected = [[{"type": "edge" if edge else "node", "id": ident} for edge, ident in row] for row in first + second]
    assert frame["friends"].tolist() == expected


def test_query_arrow_and_query_polars_match_the_query_result(client):
    res = client.query("q")
    table = client.query_arrow("q")
    # The type follows from the column's kind alone, so that tables of several results concatenate.
    assert table.schema.field("embedding").type == pa.list_(pa.float32())
    assert table.column("member").to_pylist() == [True, False, None]
    assert table.column("age").to_pylist() == res["data"]["age"].tolist()
    assert table.column("name").to_pylist() == res["data"]["name"]
    polars_frame = client.query_polars("q")
    assert polars_frame.shape == (3, len(ALL_KINDS))
    assert polars_frame["score"].to_list() == res["data"]["score"]


def test_demo_friends_as_pandas_has_nullable_oldest_friend_age():
    from korvelproto import demo

    friends = demo.find_sample("friends")
    with demo.start_server() as server, korvelproto.connect(server.host, server.port) as c:
        frame = c.query_df(friends.cypher)
    counts = next(col.values for col in friends.columns if col.name == "friend_count")
    assert len(frame) == demo.PEOPLE
    assert str(frame["oldest_friend_age"].dtype) == "Int64"
    assert frame["oldest_friend_age"].isna().tolist() == (counts == 0).tolist()
    assert (counts == 0).any() and frame["oldest_friend_age"][int(np.argmin(counts))] is pd.NA

"""Client.stream and the Arrow outputs built on it, against the reference server."""

import gc
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _korvelproto
import korvelproto
from korvelproto.testing import (Column, Kind, MessageType, Packet, TypeCode, end_packet, error_packet, http_response,
                                 result_packets, result_response, schema_payload)

U64_MAX = 2**64 - 1
ENTITY = pa.list_(pa.struct([("type", pa.string()), ("id", pa.uint64())]))

# (type, kind, values of one batch, Arrow type); the rows of vectors are sent again reversed in a
# second batch, then a third batch has no rows.
PAIRS = [
    (TypeCode.UNSIGNED_LONG, Kind.VECTOR, np.array([0, 1, U64_MAX], np.uint64), pa.uint64()),
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_VECTOR, [1, None, U64_MAX], pa.uint64()),
    (TypeCode.UNSIGNED_LONG, Kind.CONSTANT, U64_MAX, pa.uint64()),
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_CONST, 7, pa.uint64()),
    (TypeCode.LONG, Kind.VECTOR, [-2**63, 0, 2**63 - 1], pa.int64()),
    (TypeCode.LONG, Kind.OPTIONAL_VECTOR, [None, -5, None], pa.int64()),
    (TypeCode.LONG, Kind.CONSTANT, -7, pa.int64()),
    (TypeCode.LONG, Kind.OPTIONAL_CONST, None, pa.int64()),
    (TypeCode.DOUBLE, Kind.VECTOR, [0.5, -1e300, np.inf], pa.float64()),
    (TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [0.25, None, -3.0], pa.float64()),
    (TypeCode.DOUBLE, Kind.CONSTANT, 2.5, pa.float64()),
    (TypeCode.DOUBLE, Kind.OPTIONAL_CONST, -0.5, pa.float64()),
    (TypeCode.STRING, Kind.VECTOR, ["a", "", "grüße ✓ " * 5], pa.string()),
    (TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["x" * 40, None, ""], pa.string()),
    (TypeCode.STRING, Kind.CONSTANT, "same", pa.string()),
    (TypeCode.STRING, Kind.OPTIONAL_CONST, "maybe", pa.string()),
    (TypeCode.CUSTOM_BOOL, Kind.VECTOR, [0, 1, 2], pa.bool_()),
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_VECTOR, [0, None, 2], pa.bool_()),
    (TypeCode.CUSTOM_BOOL, Kind.CONSTANT, 1, pa.bool_()),
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_CONST, None, pa.bool_()),
    (TypeCode.ID_LIST, Kind.VECTOR, [[1, U64_MAX], [], [3]], pa.list_(pa.uint64())),
    (TypeCode.EMBEDDING, Kind.VECTOR, [[1.5, -2.0], [], [0.25] * 20], pa.list_(pa.float32())),
    (TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR, [None, [3.0], None], pa.list_(pa.float32())),
    (TypeCode.EMBEDDING, Kind.CONSTANT, [1.0, 2.0, 3.0], pa.list_(pa.float32())),
    (TypeCode.EMBEDDING, Kind.OPTIONAL_CONST, [4.0], pa.list_(pa.float32())),
    (TypeCode.ENTITY_LIST, Kind.VECTOR, [[(False, 5), (True, 9)], [], [(2, U64_MAX)]], ENTITY),
    (TypeCode.VALUE_TYPE, Kind.VECTOR, [6, 0, 3], pa.string()),
    (TypeCode.ID1, Kind.VECTOR, np.array([1, 0, U64_MAX], np.uint64), pa.uint64()),
    (TypeCode.ID2, Kind.VECTOR, [2, 3, 4], pa.uint64()),
    (TypeCode.ID3, Kind.VECTOR, [U64_MAX, 5, 6], pa.uint64()),
    (TypeCode.ID4, Kind.VECTOR, [0, 1, 65535], pa.uint64()),
    (TypeCode.ID5, Kind.VECTOR, [7, 8, 9], pa.uint64()),
    (TypeCode.ID6, Kind.VECTOR, [0, 2**31, 2**32 - 1], pa.uint64()),
    (TypeCode.COMMIT_HASH, Kind.VECTOR, [0xdeadbeef, U64_MAX, 0], pa.uint64()),
    (TypeCode.PROPERTY_NULL, Kind.CONSTANT, None, pa.null()),
]

# Pairs that query refuses: the rows expected of the Arrow path, all batches together.
REFUSED_BY_QUERY = {
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_CONST): [7] * 6,
    (TypeCode.LONG, Kind.OPTIONAL_CONST): [None] * 6,
    (TypeCode.DOUBLE, Kind.OPTIONAL_CONST): [-0.5] * 6,
    (TypeCode.STRING, Kind.OPTIONAL_CONST): ["maybe"] * 6,
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_CONST): [None] * 6,
    (TypeCode.EMBEDDING, Kind.OPTIONAL_CONST): [[4.0]] * 6,
    (TypeCode.ID_LIST, Kind.VECTOR): [[1, U64_MAX], [], [3], [3], [], [1, U64_MAX]],
}

FEEDS = {"whole": {}, "small packets": {"max_payload": 16}}


@pytest.fixture
def kp(server):
    with korvelproto.connect(server.host, server.port) as client:
        yield client


def three_batches(type_code, kind, values):
    """The column under test beside a row column: the values, the vector rows reversed, no rows."""
    vector = kind in (Kind.VECTOR, Kind.OPTIONAL_VECTOR)
    reverse = values[::-1] if vector else values
    empty = values[:0] if vector else values
    return [[Column("rows", TypeCode.LONG, Kind.VECTOR, rows), Column("c", type_code, kind, sent)]
            for rows, sent in (([1, 2, 3], values), ([4, 5, 6], reverse), ([], empty))]


def as_pylist(values, type_name):
    """query's value of a column in the form Arrow's to_pylist gives."""
    if isinstance(values, np.ndarray):
        return [value != 0 for value in values.tolist()] if type_name == "Bool" else values.tolist()
    return [value.tolist() if isinstance(value, np.ndarray) else value for value in values]


@pytest.mark.parametrize("feed", FEEDS)
@pytest.mark.parametrize("type_code, kind, values, arrow_type", PAIRS,
                         ids=[f"{t.name}-{k.name}" for t, k, *_ in PAIRS])
def test_arrow_output_equals_query_for_every_accepted_column(server, kp, feed, type_code, kind, values, arrow_type):
    batches = three_batches(type_code, kind, values)
    server.add_result("q", result_response(batches, time=1.5, **FEEDS[feed]))
    server.add_result("empty", http_response([Packet(MessageType.SCHEMA, schema_payload(batches[0])), end_packet(2.0)]))

    with kp.stream("q") as stream:
        assert stream.schema == pa.schema([pa.field("rows", pa.int64(), nullable=False),
                                           pa.field("c", arrow_type, nullable=kind in (Kind.OPTIONAL_VECTOR,
                                                                                       Kind.OPTIONAL_CONST)
                                                    or arrow_type == pa.null())])
        read = list(stream)
        assert [batch.num_rows for batch in read] == [3, 3, 0]
        assert all(batch.schema == stream.schema for batch in read)
        assert stream.time == 1.5
    table = kp.query_arrow("q")
    expected = REFUSED_BY_QUERY.get((type_code, kind))
    if expected is None:
        result = kp.query("q")
        expected = as_pylist(result["data"]["c"], result["dtypes"]["c"])
    assert table.column("c").to_pylist() == expected
    assert table.column("rows").to_pylist() == [1, 2, 3, 4, 5, 6]
    assert table.schema.metadata == {b"time": b"1.5"}

    empty = kp.query_arrow("empty")
    assert (empty.num_rows, empty.schema.remove_metadata()) == (0, table.schema.remove_metadata())
    assert kp.connected


def test_a_stream_gives_each_batch_its_own_constant_and_query_arrow_the_first(server, kp):
    batches = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2]), Column("g", TypeCode.STRING, Kind.CONSTANT, g)]
               for g in ("x", "y")]
    server.add_result("q", result_response(batches))
    assert [batch.column("g").to_pylist() for batch in kp.stream("q")] == [["x", "x"], ["y", "y"]]
    assert kp.query_arrow("q").column("g").to_pylist() == kp.query("q")["data"]["g"] == ["x"] * 4


SAMPLE = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2]),
           Column("t", TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["a", None])],
          [Column("n", TypeCode.LONG, Kind.VECTOR, [3]), Column("t", TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["ccc"])]]
SAMPLE_ROWS = [(1, "a"), (2, None), (3, "ccc")]


def read_with_pyarrow(stream):
    return [tuple(row.values()) for row in pa.table(stream).to_pylist()]


def read_with_reader(stream):
    return [tuple(row.values()) for row in pa.RecordBatchReader.from_stream(stream).read_all().to_pylist()]


def read_with_polars(stream):
    pl = pytest.importorskip("polars")
    return [tuple(row.values()) for row in pl.DataFrame(stream).to_dicts()]


def read_with_duckdb(stream):
    duckdb = pytest.importorskip("duckdb")
    return duckdb.sql("SELECT n, t FROM stream ORDER BY n").fetchall()


@pytest.mark.parametrize("read", [read_with_pyarrow, read_with_reader, read_with_polars, read_with_duckdb])
def test_consumers_of_the_arrow_c_stream_read_it(server, kp, read):
    server.add_result("q", result_response(SAMPLE, max_payload=9))
    assert read(kp.stream("q")) == SAMPLE_ROWS
    gc.collect()
    assert _korvelproto.live_arrow_arrays() == 0
    assert kp.query("q")["data"]["n"].tolist() == [1, 2, 3]


def test_a_stream_needs_no_pyarrow_for_a_capsule_consumer(server):
    pytest.importorskip("polars")
    server.add_result("q", result_response(SAMPLE))
    code = ("import sys; sys.modules['pyarrow'] = None\n"
            "import korvelproto, polars\n"
            f"with korvelproto.connect({server.host!r}, {server.port}) as c:\n"
            "    print(polars.DataFrame(c.stream('q')).rows())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[(1, 'a'), (2, None), (3, 'ccc')]\n"), done.stderr


def test_batches_outlive_the_client_and_are_released_once(server):
    server.add_result("q", result_response(SAMPLE))
    client = korvelproto.connect(server.host, server.port)
    batches = list(client.stream("q"))
    del client
    gc.collect()
    assert [row for batch in batches for row in batch.to_pylist()] == [{"n": n, "t": t} for n, t in SAMPLE_ROWS]
    assert _korvelproto.live_arrow_arrays() > 0
    del batches
    gc.collect()
    assert (_korvelproto.live_arrow_arrays(), _korvelproto.live_arrow_schemas()) == (0, 0)


def accepted_connections(server, client):
    """The server's connection count once it has surely accepted the client's connection."""
    client.query("q")
    return server.connections()


def test_a_stream_closed_early_leaves_the_client_usable(server, kp):
    server.add_result("q", result_response(SAMPLE))
    before = accepted_connections(server, kp)
    with kp.stream("q") as stream:
        assert next(stream).num_rows == 2
    assert stream.time is None
    assert not kp.connected
    assert kp.query("q")["data"]["n"].tolist() == [1, 2, 3]
    assert server.connections() == before + 1


def test_a_stream_handed_to_a_consumer_is_read_by_it_alone(server, kp):
    server.add_result("q", result_response(SAMPLE))
    stream = kp.stream("q")
    reader = pa.RecordBatchReader.from_stream(stream)
    with pytest.raises(korvelproto.KorvelError,
                       match="^The stream was handed over to a consumer of its Arrow C stream$"):
        next(stream)
    assert reader.read_all().num_rows == 3
    assert kp.connected


def test_a_stream_capsule_that_no_consumer_takes_is_released(server, kp):
    server.add_result("q", result_response(SAMPLE))
    capsule = kp.stream("q").__arrow_c_stream__()
    del capsule
    gc.collect()
    assert (_korvelproto.live_arrow_arrays(), _korvelproto.live_arrow_schemas()) == (0, 0)
    assert kp.query("q")["data"]["t"] == ["a", None, "ccc"]


def test_an_error_between_batches_raises_what_query_raises(server, kp):
    response = http_response(result_packets(SAMPLE[:1], batch_end_after_last=True) + [error_packet(2, "bad token")])
    server.add_result("q", response)
    with pytest.raises(korvelproto.QueryError) as from_query:
        kp.query("q")
    before = server.connections()
    stream = kp.stream("q")
    assert next(stream).num_rows == 2
    with pytest.raises(korvelproto.QueryError) as from_stream:
        next(stream)
    assert (str(from_stream.value), from_stream.value.status) == (str(from_query.value), "PARSE_ERROR")
    assert str(from_stream.value) == "PARSE_ERROR: bad token"
    with pytest.raises(StopIteration):
        next(stream)
    assert kp.connected
    with pytest.raises(korvelproto.QueryError):
        kp.query("q")
    assert server.connections() == before


def test_while_a_stream_is_open_the_client_runs_no_other_query(server, kp):
    server.add_result("q", result_response(SAMPLE))
    before = accepted_connections(server, kp)
    stream = kp.stream("q")
    with pytest.raises(korvelproto.KorvelError,
                       match="^A query of this client is still open: read it to its end or abandon it first$"):
        kp.query("q")
    with pytest.raises(korvelproto.KorvelError):
        kp.stream("q")
    assert [batch.num_rows for batch in stream] == [2, 1]
    assert kp.query("q")["data"]["n"].tolist() == [1, 2, 3]
    assert server.connections() == before

"""End-to-end results of KorvelProtoClient.query against the reference server."""

import gc

import numpy as np
import pytest
from _korvelproto import ProtocolError

from expected_values import assert_same
from korvelproto.testing import (Column, Kind, MessageType, Packet, Reply, TypeCode, data_payloads, end_packet,
                                 http_response, result_packets, result_response, schema_payload)

U64_MAX = 2**64 - 1
ROWS = Column("rows", TypeCode.LONG, Kind.VECTOR, [10, 20, 30])  # gives constants a row count of 3


def f32(*values):
    return np.array(values, dtype=np.float32)


def arr(values, dtype):
    return np.array(values, dtype=dtype)


# (type, kind, values sent, expected Python value, expected type name); constants are repeated to
# the three rows of ROWS, which every case is sent with.
CONVERSIONS = [
    (TypeCode.UNSIGNED_LONG, Kind.VECTOR, arr([0, 1, U64_MAX], np.uint64), arr([0, 1, U64_MAX], np.uint64), "UInt64"),
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_VECTOR, np.ma.masked_array(arr([1, 0, U64_MAX], np.uint64), [0, 1, 0]),
     [1, None, U64_MAX], "UInt64"),
    (TypeCode.UNSIGNED_LONG, Kind.CONSTANT, U64_MAX, arr([U64_MAX] * 3, np.uint64), "UInt64"),
    (TypeCode.LONG, Kind.VECTOR, [-2**63, 0, 2**63 - 1], arr([-2**63, 0, 2**63 - 1], np.int64), "Int64"),
    (TypeCode.LONG, Kind.OPTIONAL_VECTOR, [None, -5, None], [None, -5, None], "Int64"),
    (TypeCode.LONG, Kind.CONSTANT, -7, arr([-7, -7, -7], np.int64), "Int64"),
    (TypeCode.DOUBLE, Kind.VECTOR, [0.5, -1e300, np.inf], arr([0.5, -1e300, np.inf], np.float64), "Double"),
    (TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [0.25, None, -3.0], [0.25, None, -3.0], "Double"),
    (TypeCode.DOUBLE, Kind.CONSTANT, 2.5, arr([2.5, 2.5, 2.5], np.float64), "Double"),
    (TypeCode.STRING, Kind.VECTOR, ["a", "", "grüße ✓"], ["a", "", "grüße ✓"], "String"),
    (TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["x", None, ""], ["x", None, ""], "String"),
    (TypeCode.STRING, Kind.CONSTANT, "same", ["same"] * 3, "String"),
    (TypeCode.CUSTOM_BOOL, Kind.VECTOR, [0, 1, 2], arr([0, 1, 2], np.uint8), "Bool"),
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_VECTOR, [0, None, 2], [False, None, True], "Bool"),
    (TypeCode.CUSTOM_BOOL, Kind.CONSTANT, 1, arr([1, 1, 1], np.uint8), "Bool"),
    (TypeCode.EMBEDDING, Kind.VECTOR, [[1.5, -2.0], [], [0.25]], [f32(1.5, -2.0), f32(), f32(0.25)], "Embedding"),
    (TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR, [None, [3.0], None], [None, f32(3.0), None], "Embedding"),
    (TypeCode.EMBEDDING, Kind.CONSTANT, [1.0, 2.0, 3.0], [f32(1.0, 2.0, 3.0)] * 3, "Embedding"),
    (TypeCode.ENTITY_LIST, Kind.VECTOR, [[(False, 5), (True, 9)], [], [(2, U64_MAX)]],
     [[{"type": "node", "id": 5}, {"type": "edge", "id": 9}], [], [{"type": "edge", "id": U64_MAX}]],
     "EntityList"),
    (TypeCode.VALUE_TYPE, Kind.VECTOR, [6, 0, 3], ["Embedding", "Invalid", "Double"], "String"),
    (TypeCode.ID1, Kind.VECTOR, arr([1, 0, U64_MAX], np.uint64), arr([1, 0, U64_MAX], np.uint64), "UInt64"),
    (TypeCode.ID2, Kind.VECTOR, [2, 3, 4], arr([2, 3, 4], np.uint64), "UInt64"),
    (TypeCode.ID3, Kind.VECTOR, arr([U64_MAX, 5, 6], np.uint64), arr([U64_MAX, 5, 6], np.uint64), "UInt64"),
    (TypeCode.ID4, Kind.VECTOR, [0, 1, 65535], arr([0, 1, 65535], np.uint64), "UInt64"),
    (TypeCode.ID5, Kind.VECTOR, [7, 8, 9], arr([7, 8, 9], np.uint64), "UInt64"),
    (TypeCode.ID6, Kind.VECTOR, [0, 2**31, 2**32 - 1], arr([0, 2**31, 2**32 - 1], np.uint64), "UInt64"),
    (TypeCode.COMMIT_HASH, Kind.VECTOR, arr([0xdeadbeef, U64_MAX, 0], np.uint64), arr([0xdeadbeef, U64_MAX, 0], np.uint64),
     "UInt64"),
    (TypeCode.PROPERTY_NULL, Kind.CONSTANT, None, [None, None, None], "Null"),
]

# Decoded, but without a Python form: (type, kind, value sent, kind code of the column class).
REFUSED = [
    (TypeCode.ID_LIST, Kind.VECTOR, [[1, 2]], 270),
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_CONST, 1, 554),
    (TypeCode.LONG, Kind.OPTIONAL_CONST, None, 555),
    (TypeCode.DOUBLE, Kind.OPTIONAL_CONST, 1.0, 556),
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_CONST, 1, 557),
    (TypeCode.EMBEDDING, Kind.OPTIONAL_CONST, [1.0], 559),
    (TypeCode.STRING, Kind.OPTIONAL_CONST, "s", 560),
]

# How a response reaches the client: whole, cut into small packets, and those sent byte by byte.
FEEDS = {
    "whole": ({}, {}),
    "small packets": ({"max_payload": 16}, {}),
    "byte by byte": ({"max_payload": 16}, {"one_byte_per_write": True}),
}


def run(server, client, batches, *, time=0.0, max_payload=None, **faults):
    cut = {} if max_payload is None else {"max_payload": max_payload}
    server.set_default(result_response(batches, time=time, **cut), **faults)
    return client.query("q")


@pytest.mark.parametrize("feed", FEEDS)
@pytest.mark.parametrize("type_code, kind, sent, expected, type_name", CONVERSIONS,
                         ids=[f"{t.name}-{k.name}" for t, k, *_ in CONVERSIONS])
def test_every_accepted_column_arrives_with_its_python_form(server, client, feed, type_code, kind, sent,
                                                            expected, type_name):
    cut, faults = FEEDS[feed]
    result = run(server, client, [[ROWS, Column("c", type_code, kind, sent)]], time=1.5, **cut, **faults)
    assert list(result) == ["data", "dtypes", "time"]
    assert_same(result["data"], {"rows": arr([10, 20, 30], np.int64), "c": expected})
    assert_same(result["dtypes"], {"rows": "Int64", "c": type_name})
    assert_same(result["time"], 1.5)


@pytest.mark.parametrize("type_code, kind, value", [
    (TypeCode.STRING, Kind.CONSTANT, "shared"),
    (TypeCode.EMBEDDING, Kind.CONSTANT, [1.0, 2.0]),
])
def test_a_constant_text_or_embedding_is_one_object_repeated(server, client, type_code, kind, value):
    values = run(server, client, [[ROWS, Column("c", type_code, kind, value)]])["data"]["c"]
    assert len(values) == 3 and values[0] is values[1] is values[2]


@pytest.mark.parametrize("type_code, kind, value, kind_code", REFUSED,
                         ids=[f"{t.name}-{k.name}" for t, k, *_ in REFUSED])
def test_columns_without_a_python_form_are_refused(server, client, type_code, kind, value, kind_code):
    with pytest.raises(RuntimeError) as raised:
        run(server, client, [[ROWS, Column("c", type_code, kind, value)]])
    assert str(raised.value) == f"Can not check result for column of kind {kind_code}"


def test_a_refused_column_fails_the_query_at_its_first_batch(server, client):
    # A broken packet follows the first batch: the query has failed before it is read.
    packets = result_packets([[ROWS, Column("c", TypeCode.LONG, Kind.OPTIONAL_CONST, 5)]], batch_end_after_last=True)
    server.set_default(http_response(packets + [Packet(9), end_packet()]))
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert str(raised.value) == "Can not check result for column of kind 555"
    assert not client.is_connected()


def test_a_value_type_without_a_name_is_refused(server, client):
    with pytest.raises(RuntimeError) as raised:
        run(server, client, [[Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR, [1, 7])]])
    assert str(raised.value) == "dataframeToNumpy: value type 7 has no name"


def test_unnamed_columns_are_keyed_by_tag_and_repeated_names_keep_the_last_column(server, client):
    result = run(server, client, [[
        Column("", TypeCode.LONG, Kind.VECTOR, [1, 2, 3]),
        Column("x", TypeCode.STRING, Kind.VECTOR, ["a", "b"]),
        Column("", TypeCode.UNSIGNED_LONG, Kind.CONSTANT, 7),
        Column("x", TypeCode.DOUBLE, Kind.VECTOR, [0.5]),
    ]])
    assert_same(result["data"], {"$0": arr([1, 2, 3], np.int64), "x": arr([0.5], np.float64),
                                 "$2": arr([7, 7, 7], np.uint64)})
    assert_same(result["dtypes"], {"$0": "Int64", "x": "Double", "$2": "UInt64"})


def test_vector_columns_keep_their_own_lengths(server, client):
    result = run(server, client, [[
        Column("short", TypeCode.LONG, Kind.VECTOR, [1, 2, 3]),
        Column("long", TypeCode.STRING, Kind.VECTOR, list("abcde")),
        Column("k", TypeCode.DOUBLE, Kind.CONSTANT, 1.0),
    ]])
    assert_same(result["data"], {"short": arr([1, 2, 3], np.int64), "long": list("abcde"),
                                 "k": arr([1.0] * 5, np.float64)})


def test_a_result_of_constants_only_has_one_row(server, client):
    result = run(server, client, [[Column("a", TypeCode.LONG, Kind.CONSTANT, 4),
                                   Column("b", TypeCode.STRING, Kind.CONSTANT, "s")]])
    assert_same(result["data"], {"a": arr([4], np.int64), "b": ["s"]})


@pytest.mark.parametrize("columns, message", [
    ([Column(b"\xff", TypeCode.LONG, Kind.VECTOR, [1])], "Name of column 0 is not valid UTF-8 (byte 0)"),
    ([ROWS, Column("s", TypeCode.STRING, Kind.VECTOR, [b"ok", b"a\xc3", b""])],
     'Text of column 1 ("s") in row 1 of batch 0 is not valid UTF-8 (byte 1)'),
    ([ROWS, Column("s", TypeCode.STRING, Kind.OPTIONAL_VECTOR, [None, None, b"\xed\xa0\x80"])],
     'Text of column 1 ("s") in row 2 of batch 0 is not valid UTF-8 (byte 0)'),
    ([ROWS, Column("k\u00e9", TypeCode.STRING, Kind.CONSTANT, b"\xc0\xaf")],
     'Text of column 1 ("k\u00e9") in row 0 of batch 0 is not valid UTF-8 (byte 0)'),
])
def test_a_name_or_text_that_is_not_utf8_is_refused_naming_where(server, client, columns, message):
    with pytest.raises(ProtocolError) as caught:
        run(server, client, [columns])
    assert str(caught.value) == message


def test_texts_of_every_length_keep_their_values_across_queries(server, client):
    # Every length from empty to past the longest buffer the client keeps for reuse, ASCII and not;
    # each query reuses the buffers of the texts before it.
    def texts(query):
        letters = "abcdefghijklmnopqrstuvwxyz"
        ascii_texts = [(f"{query}:{n}:" + letters * 12)[:n] for n in range(300)]
        return ascii_texts + [("é" * n)[:n] + str(query) for n in range(0, 140, 7)]

    for query in range(4):
        sent = texts(query) if query != 1 else texts(query)[::-1]
        result = run(server, client, [[Column("s", TypeCode.STRING, Kind.VECTOR, sent)]], max_payload=4096)
        assert_same(result["data"], {"s": sent})
        if query == 1:
            # A text that is not UTF-8 among long ones is refused before any is converted.
            broken = [t.encode() for t in texts(9)[:150]] + [b"\xc3" * 40] + [t.encode() for t in texts(9)[150:]]
            with pytest.raises(ProtocolError, match=r"in row 150 of batch 0 is not valid UTF-8 \(byte 0\)$"):
                run(server, client, [[Column("s", TypeCode.STRING, Kind.VECTOR, broken)]])


def test_a_schema_without_rows_lists_every_column_empty(server, client):
    columns = [Column("v", TypeCode.LONG, Kind.VECTOR, []), Column("s", TypeCode.STRING, Kind.CONSTANT, "x")]
    server.set_default(http_response([Packet(MessageType.SCHEMA, schema_payload(columns)), end_packet(0.5)]))
    result = client.query("q")
    assert_same(result, {"data": {"v": arr([], np.int64), "s": []}, "dtypes": {"v": "Int64", "s": "String"},
                         "time": 0.5})


def test_a_null_constant_gives_every_constant_one_row(server, client):
    columns = [Column("n", TypeCode.PROPERTY_NULL, Kind.CONSTANT), Column("k", TypeCode.LONG, Kind.CONSTANT, 3)]
    server.set_default(http_response([Packet(MessageType.SCHEMA, schema_payload(columns)), end_packet()]))
    # The schema alone leaves the long constant without a value: its default 0 stands in.
    assert_same(client.query("q")["data"], {"n": [None], "k": arr([0], np.int64)})


def test_a_response_without_end_returns_empty_dicts_and_time_zero(server, client):
    columns = [Column("v", TypeCode.LONG, Kind.VECTOR, [1, 2])]
    packets = [Packet(MessageType.SCHEMA, schema_payload(columns))]
    packets += [Packet(MessageType.DATA, payload) for payload in data_payloads(columns)]
    server.set_default(http_response(packets))
    assert_same(client.query("q"), {"data": {}, "dtypes": {}, "time": 0.0})


def test_batches_are_gathered_in_arrival_order(server, client):
    def batch(longs, texts, embeddings):
        return [Column("n", TypeCode.LONG, Kind.VECTOR, longs), Column("s", TypeCode.STRING, Kind.VECTOR, texts),
                Column("e", TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR, embeddings),
                Column("k", TypeCode.LONG, Kind.CONSTANT, 5)]

    batches = [batch([1, 2], ["a", "b"], [[1.0], None]),
               batch([3, 4, 5], ["c", "d", "e"], [[2.0, 2.5], [], None]),
               batch([6], ["f"], [[3.0]])]
    result = run(server, client, batches, time=0.75, max_payload=24)
    assert_same(result, {
        "data": {"n": arr([1, 2, 3, 4, 5, 6], np.int64), "s": list("abcdef"),
                 "e": [f32(1.0), None, f32(2.0, 2.5), f32(), None, f32(3.0)], "k": arr([5] * 6, np.int64)},
        "dtypes": {"n": "Int64", "s": "String", "e": "Embedding", "k": "Int64"},
        "time": 0.75,
    })


def batch_response(schema_columns, batches):
    """SCHEMA, then per batch its DATA packets (none for an empty batch) and BATCH_END, then END."""
    packets = [Packet(MessageType.SCHEMA, schema_payload(schema_columns))]
    for columns in batches:
        packets += [Packet(MessageType.DATA, payload) for payload in data_payloads(columns)] if columns else []
        packets.append(Packet(MessageType.BATCH_END))
    return http_response(packets + [end_packet()])


def test_constants_come_from_the_first_batch_that_holds_one(server, client):
    def batch(longs, constant):
        return [Column("n", TypeCode.LONG, Kind.VECTOR, longs), Column("k", TypeCode.STRING, Kind.CONSTANT, constant)]

    server.set_default(batch_response(batch([], ""), [None, batch([1, 2], "first"), batch([3, 4], "second")]))
    assert_same(client.query("q")["data"], {"n": arr([1, 2, 3, 4], np.int64), "k": ["first"] * 4})


def test_results_stay_valid_after_the_client_is_gone(server, client):
    columns = [Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2]), Column("s", TypeCode.STRING, Kind.VECTOR, ["a", "b"]),
               Column("e", TypeCode.EMBEDDING, Kind.VECTOR, [[1.0], [2.0, 3.0]]),
               Column("k", TypeCode.EMBEDDING, Kind.CONSTANT, [4.0])]
    result = run(server, client, [columns])
    del client
    gc.collect()
    # A new client's memory may take the freed storage; the results must not change with it.
    from _korvelproto import KorvelProtoClient
    other = KorvelProtoClient(server.host, server.port_text)
    other.connect()
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [7, 7]),
                                         Column("e", TypeCode.EMBEDDING, Kind.VECTOR, [[9.0], [9.0, 9.0]])]]))
    other.query("q")
    assert_same(result["data"], {"n": arr([1, 2], np.int64), "s": ["a", "b"], "e": [f32(1.0), f32(2.0, 3.0)],
                                 "k": [f32(4.0)] * 2})


def test_two_queries_share_one_connection(server, client):
    server.add_result("first", result_response([[Column("a", TypeCode.LONG, Kind.VECTOR, [1])]], time=1.0))
    server.add_result("second", result_response([[Column("b", TypeCode.STRING, Kind.VECTOR, ["x"])]], time=2.0))
    assert_same(client.query("first"), {"data": {"a": arr([1], np.int64)}, "dtypes": {"a": "Int64"}, "time": 1.0})
    # Counted only now: connect() returns before the server has accepted, but a query is answered
    # after, and connections are accepted in the order they were made, so no earlier one is pending.
    connections = server.connections()
    assert_same(client.query("second"), {"data": {"b": ["x"]}, "dtypes": {"b": "String"}, "time": 2.0})
    assert server.connections() == connections
    assert [request.split(b"\r\n\r\n", 1)[1] for request in server.requests()] == [b"first", b"second"]


def split_rows(values, bounds):
    """The rows of every column of `values` cut at the row numbers in `bounds`, one batch per piece."""
    edges = [0, *bounds, len(values[0][2])]
    return [[Column(name, type_code, Kind.VECTOR, list(rows[a:b])) for name, type_code, rows in values]
            for a, b in zip(edges, edges[1:])]


MIXED = [("n", TypeCode.LONG, [5, -1, 2**63 - 1, 0, 7, -2**63, 3]),
         ("d", TypeCode.DOUBLE, [0.5, -2.0, np.inf, 1e-300, 0.0, 3.25, -7.5]),
         ("s", TypeCode.STRING, ["a", "", "bcd", "x" * 40, "ü", "q", "zz"]),
         ("e", TypeCode.EMBEDDING, [[1.0], [], [2.0, 3.0], [4.0], [5.5, 6.5, 7.5], [], [8.0]])]
MIXED_EXPECTED = {"n": arr(MIXED[0][2], np.int64), "d": arr(MIXED[1][2], np.float64), "s": MIXED[2][2],
                  "e": [f32(*row) for row in MIXED[3][2]]}

# (name, where the rows are cut): one batch, several, one row per batch, and empty batches.
SPLITS = [("one batch", []), ("three batches", [2, 5]), ("one row each", [1, 2, 3, 4, 5, 6]),
          ("empty batches", [0, 0, 3, 3, 7])]


@pytest.mark.parametrize("name, bounds", SPLITS, ids=[name for name, _ in SPLITS])
# Every packet size from the smallest the encoder allows (it must exceed an 8-byte value) on.
@pytest.mark.parametrize("max_payload", [None, *range(9, 26)])
def test_a_result_split_into_batches_gives_the_same_values(server, client, name, bounds, max_payload):
    result = run(server, client, split_rows(MIXED, bounds), max_payload=max_payload)
    assert_same(result["data"], MIXED_EXPECTED)


@pytest.mark.parametrize("batch_count", [1, 8, 64])
def test_large_results_in_many_batches_keep_their_values_across_queries(server, client, batch_count):
    # Large enough that their storage goes back to the recycler and later results grow into it.
    rows = 300_000
    for query in range(3):
        longs = np.arange(rows, dtype=np.int64) * 3 - query
        doubles = longs.astype(np.float64) / 4
        step = -(-rows // batch_count)
        bounds = list(range(step, rows, step))
        values = [("n", TypeCode.LONG, longs), ("d", TypeCode.DOUBLE, doubles)]
        result = run(server, client, split_rows(values, bounds))
        assert_same(result["data"], {"n": longs, "d": doubles})

"""The same response read through query, query_arrow and stream: one answer, or one error."""

import os

import numpy as np
import pyarrow as pa
import pytest

import korvelproto
from korvelproto import ProtocolError, ResultTooLargeError
from korvelproto.testing import (Column, Kind, MessageType, Packet, TypeCode, end_packet, http_response,
                                 result_response, schema_payload)
from korvelproto.testing.encoder import cut_batch


@pytest.fixture
def package_client(server):
    with korvelproto.connect(server.host, server.port) as connected:
        yield connected


def read_query(client):
    return client.query("q")["data"]


def read_arrow(client):
    return client.query_arrow("q").to_pydict()


def read_stream(client):
    with client.stream("q") as stream:
        return stream.read_all().to_pydict()


READS = [read_query, read_arrow, read_stream]


def longs(name, values):
    return Column(name, TypeCode.LONG, Kind.VECTOR, np.array(values, dtype=np.int64))


def raised_by(read, client):
    with pytest.raises(korvelproto.KorvelError) as caught:
        read(client)
    return type(caught.value), str(caught.value)


RAGGED = 'Vector columns of one batch differ in length: column 0 ("a") holds 3 rows, column 1 ("b") 2'


@pytest.mark.parametrize("read", READS)
def test_rows_after_a_ragged_batch_are_refused_by_every_call(server, package_client, read):
    # The totals agree (4 and 4), but appending would pair values of different rows.
    server.set_default(result_response([[longs("a", [1, 2, 3]), longs("b", [10, 20])],
                                        [longs("a", [4]), longs("b", [30, 40])]]))
    assert raised_by(read, package_client) == (ProtocolError, RAGGED)


def test_a_last_ragged_batch_keeps_its_lengths_in_the_dictionary_and_fails_a_table(server, package_client):
    server.set_default(result_response([[longs("a", [1, 2, 3]), longs("b", [10, 20])]]))
    data = read_query(package_client)
    assert data["a"].tolist() == [1, 2, 3] and data["b"].tolist() == [10, 20]
    for read in (read_arrow, read_stream):
        assert raised_by(read, package_client) == (ProtocolError, RAGGED)


def texts(kind, values):
    return Column("s", TypeCode.STRING, kind, values)


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("column, message", [
    (texts(Kind.VECTOR, [b"ok", b"\xc3", b"fine"]), 'Text of column 1 ("s") in row 1 of batch 0 is not valid UTF-8 (byte 0)'),
    # Each row alone is broken although their bytes together are well-formed.
    (texts(Kind.VECTOR, [b"ok", b"a\xc3", b"\xa9z"]), 'Text of column 1 ("s") in row 1 of batch 0 is not valid UTF-8 (byte 1)'),
    (texts(Kind.OPTIONAL_VECTOR, [None, b"ok", b"\xff"]), 'Text of column 1 ("s") in row 2 of batch 0 is not valid UTF-8 (byte 0)'),
    (texts(Kind.CONSTANT, b"\xe0\x80\x80"), 'Text of column 1 ("s") in row 0 of batch 0 is not valid UTF-8 (byte 0)'),
])
def test_texts_that_are_not_utf8_are_refused_alike(server, package_client, read, column, message):
    server.set_default(result_response([[longs("n", [1, 2, 3]), column]]))
    assert raised_by(read, package_client) == (ProtocolError, message)


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("name, message", [
    (b"a\xffb", "Name of column 0 is not valid UTF-8 (byte 1)"),
    # Arrow's field names end at a NUL: such a name would reach a table cut.
    (b"ab\x00c", "Name of column 0 holds a NUL byte (byte 2)"),
])
def test_names_that_a_table_cannot_carry_are_refused_alike(server, package_client, read, name, message):
    server.set_default(result_response([[Column(name, TypeCode.LONG, Kind.VECTOR, [1])]]))
    assert raised_by(read, package_client) == (ProtocolError, message)


@pytest.mark.parametrize("read", READS)
def test_a_fault_after_a_ragged_batch_gives_the_ragged_batch_s_error(server, package_client, read):
    response = result_response([[longs("a", [1, 2, 3]), longs("b", [10, 20])]], batch_end_after_last=True)
    # The connection closes after the ragged batch, before the response's end.
    server.set_default(response, close_after=len(response) - 20)
    assert raised_by(read, package_client) == (ProtocolError, RAGGED)


@pytest.mark.parametrize("read", READS)
def test_a_batch_before_the_schema_is_refused_alike(server, package_client, read):
    batch = [longs("n", [1, 2])]
    packets = [Packet(MessageType.BATCH_END), Packet(MessageType.SCHEMA, schema_payload(batch))]
    packets += [Packet(MessageType.DATA, bytes(p)) for p in cut_batch(batch)]
    server.set_default(http_response(packets + [Packet(MessageType.BATCH_END), end_packet()]))
    assert raised_by(read, package_client) == (ProtocolError, "Unexpected SCHEMA packet after a batch of the result")


@pytest.mark.parametrize("read", [read_query, read_arrow])
def test_the_first_batch_holding_a_constant_gives_it_to_the_whole_result(server, package_client, read):
    constant = lambda value: Column("k", TypeCode.LONG, Kind.CONSTANT, value)  # noqa: E731
    server.set_default(result_response([[longs("n", []), constant(5)], [longs("n", [1, 2]), constant(7)]]))
    data = read(package_client)
    assert list(data["k"]) == [5, 5] and list(data["n"]) == [1, 2]


def resident_bytes():
    with open(f"/proc/{os.getpid()}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("read", READS)
def test_a_constant_repeated_for_a_million_rows_is_refused_before_it_is_built(server, package_client, read):
    embedding = Column("e", TypeCode.EMBEDDING, Kind.CONSTANT, np.ones(256, dtype=np.float32))
    server.set_default(result_response([[longs("n", np.arange(1_000_000)), embedding]]))
    package_client.max_result_bytes = 4 << 20
    before = resident_bytes()
    with pytest.raises(ResultTooLargeError):
        read(package_client)
    # Repeating the 1 KiB value for every row would build about 1 GB.
    assert resident_bytes() - before < 200 << 20


def test_valid_results_read_alike_through_every_call(server, package_client):
    batches = [[longs("n", [1, 2]), texts(Kind.OPTIONAL_VECTOR, ["x", None]),
                Column("k", TypeCode.DOUBLE, Kind.CONSTANT, 1.5)],
               [longs("n", [3]), texts(Kind.OPTIONAL_VECTOR, ["é"]), Column("k", TypeCode.DOUBLE, Kind.CONSTANT, 2.5)]]
    server.set_default(result_response(batches))
    table = korvelproto.to_arrow(package_client.query("q"))
    expected = {"n": [1, 2, 3], "s": ["x", None, "é"], "k": [1.5, 1.5, 1.5]}
    assert table.to_pydict() == expected
    assert package_client.query_arrow("q").to_pydict() == expected
    with package_client.stream("q") as stream:
        # A stream's batch carries its own constant.
        assert stream.read_all().to_pydict() == {**expected, "k": [1.5, 1.5, 2.5]}
    assert isinstance(table, pa.Table)

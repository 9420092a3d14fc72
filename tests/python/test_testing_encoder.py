"""Tests of the result encoder and response builder of korvelproto.testing against hand-built bytes."""

import struct
import warnings

import numpy as np
import pytest

from korvelproto.testing import (LAST_CHUNK, OK_HEAD, Column, Kind, MessageType, Packet, Status,
                                 TypeCode, batch_stream, chunk, data_payloads, error_response,
                                 http_response, protocol_error_response, result_packets,
                                 result_response, schema_payload)

V, OV, C, OC = Kind.VECTOR, Kind.OPTIONAL_VECTOR, Kind.CONSTANT, Kind.OPTIONAL_CONST


def u32(value):
    return struct.pack("<I", value)


def i64(value):
    return struct.pack("<q", value)


def u64(value):
    return struct.pack("<Q", value)


STREAM_CASES = [
    ("long vector", [Column("x", TypeCode.LONG, V, [1, -2, 3])],
     u32(3) + i64(1) + i64(-2) + i64(3)),
    ("long vector from numpy", [Column("x", TypeCode.LONG, V, np.array([7, 8], dtype=np.int32))],
     u32(2) + i64(7) + i64(8)),
    ("nullable long 5, null, 7", [Column("x", TypeCode.LONG, OV, [5, None, 7])],
     u32(3) + bytes([0b101]) + bytes(7) + i64(5) + bytes(8) + i64(7)),
    ("nullable long from masked array",
     [Column("x", TypeCode.LONG, OV, np.ma.masked_array([5, 6, 7], mask=[False, True, False]))],
     u32(3) + bytes([0b101]) + bytes(7) + i64(5) + bytes(8) + i64(7)),
    ("text rows", [Column("t", TypeCode.STRING, V, ["ab", ""])],
     u32(2) + u32(2) + b"ab" + u32(0)),
    ("text is UTF-8, bytes as given", [Column("t", TypeCode.STRING, V, ["é", b"\xff"])],
     u32(2) + u32(2) + "é".encode() + u32(1) + b"\xff"),
    ("nullable text", [Column("t", TypeCode.STRING, OV, [None, "xyz"])],
     u32(2) + bytes([0b10]) + bytes(7) + bytes(4) + u32(3) + b"xyz"),
    ("entity lists [node 5, edge 9] and []",
     [Column("e", TypeCode.ENTITY_LIST, V, [[(False, 5), (True, 9)], []])],
     u32(2) + u32(2) + b"\x00" + u64(5) + b"\x01" + u64(9) + u32(0)),
    ("embedding of 3 floats", [Column("v", TypeCode.EMBEDDING, V, [[1.0, 2.0, 3.0]])],
     u32(1) + u32(12) + struct.pack("<3f", 1.0, 2.0, 3.0)),
    ("identifier list", [Column("i", TypeCode.ID_LIST, V, [[1, 2], []])],
     u32(2) + u32(16) + u64(1) + u64(2) + u32(0)),
    ("64-bit words beyond 2**63 exact, also beside nulls",
     [Column("u", TypeCode.UNSIGNED_LONG, V, [2**64 - 1, 2**63 + 1]),
      Column("o", TypeCode.UNSIGNED_LONG, OV, [None, 2**64 - 1, 2**63 + 1])],
     u32(2) + u64(2**64 - 1) + u64(2**63 + 1) + u32(3) + u64(0b110) + u64(0) + u64(2**64 - 1) + u64(2**63 + 1)),
    ("booleans one byte each", [Column("b", TypeCode.CUSTOM_BOOL, V, [True, False, True])],
     u32(3) + b"\x01\x00\x01"),
    ("16-bit and 32-bit identifiers",
     [Column("a", TypeCode.ID4, V, [1, 2]), Column("b", TypeCode.ID6, V, [3])],
     u32(2) + b"\x01\x00\x02\x00" + u32(1) + u32(3)),
    ("zero rows: count only, no bitmap",
     [Column("a", TypeCode.LONG, V, []), Column("b", TypeCode.DOUBLE, OV, [])], u32(0) + u32(0)),
    ("constant text", [Column("c", TypeCode.STRING, C, "hello")], u32(5) + b"hello"),
    ("constant double and bool", [Column("d", TypeCode.DOUBLE, C, 2.5), Column("b", TypeCode.CUSTOM_BOOL, C, True)],
     struct.pack("<d", 2.5) + b"\x01"),
    ("optional constant null", [Column("o", TypeCode.DOUBLE, OC, None)], b"\x00"),
    ("optional constant present", [Column("o", TypeCode.UNSIGNED_LONG, OC, 9), Column("s", TypeCode.STRING, OC, "ab")],
     b"\x01" + u64(9) + b"\x01" + u32(2) + b"ab"),
    ("PropertyNull constant consumes nothing",
     [Column("a", TypeCode.LONG, C, 1), Column("n", TypeCode.PROPERTY_NULL, C), Column("b", TypeCode.LONG, C, 2)],
     i64(1) + i64(2)),
]


@pytest.mark.parametrize("columns, expected", [case[1:] for case in STREAM_CASES],
                         ids=[case[0] for case in STREAM_CASES])
def test_batch_stream_matches_hand_built_bytes(columns, expected):
    assert batch_stream(columns) == expected


def test_nullable_column_of_200_rows_has_a_32_byte_bitmap():
    values = [None if row % 3 else row for row in range(200)]
    stream = batch_stream([Column("x", TypeCode.LONG, OV, values)])
    bitmap = int.from_bytes(stream[4:36], "little")
    assert [bool(bitmap >> row & 1) for row in range(200)] == [row % 3 == 0 for row in range(200)]
    assert len(stream) == 4 + 32 + 200 * 8


def test_schema_payload_lists_headers_and_names():
    columns = [Column("a", TypeCode.LONG, V), Column("name", TypeCode.STRING, C)]
    assert schema_payload(columns) == (u32(2) + u32(1) + u32(1) + b"\x00" + b"a"
                                       + u32(4) + u32(3) + b"\x02" + b"name")


CUT_CASES = [
    # A text run is cut where the buffer is full; its length field is not.
    ("text cut after 3 of its bytes", [Column("t", TypeCode.STRING, V, ["abcdefghij"])], 11,
     [u32(1) + u32(10) + b"abc", b"defghij"]),
    ("length field moved whole to the next packet", [Column("t", TypeCode.STRING, V, ["abcdefghij"])], 7,
     [u32(1), u32(10) + b"abc", b"defghij"]),
    ("fixed-width values never split", [Column("x", TypeCode.LONG, V, [1, 2, 3])], 23,
     [u32(3) + i64(1) + i64(2), i64(3)]),
    ("skipped slot of a null row never split", [Column("x", TypeCode.LONG, OV, [None, 4])], 18,
     [u32(2) + bytes([0b10]) + bytes(7), bytes(8) + i64(4)]),
    ("flush exactly when full, next column starts a new packet",
     [Column("t", TypeCode.STRING, V, ["abcd"]), Column("c", TypeCode.LONG, C, 7)], 12,
     [u32(1) + u32(4) + b"abcd", i64(7)]),
    ("stream filling the buffer exactly gives one packet", [Column("t", TypeCode.STRING, V, ["abcdefgh"])], 16,
     [u32(1) + u32(8) + b"abcdefgh"]),
    ("presence byte travels with its value",
     [Column("x", TypeCode.LONG, V, [1]), Column("o", TypeCode.DOUBLE, OC, 5.0)], 16,
     [u32(1) + i64(1), b"\x01" + struct.pack("<d", 5.0)]),
    ("presence byte travels with the text length",
     [Column("x", TypeCode.LONG, V, [1]), Column("o", TypeCode.STRING, OC, "abc")], 16,
     [u32(1) + i64(1), b"\x01" + u32(3) + b"abc"]),
    ("entity count travels with the first entry, entries whole",
     [Column("e", TypeCode.ENTITY_LIST, V, [[(0, 5), (1, 9)]])], 16,
     [u32(1), u32(2) + b"\x00" + u64(5), b"\x01" + u64(9)]),
]


@pytest.mark.parametrize("columns, max_payload, expected", [case[1:] for case in CUT_CASES],
                         ids=[case[0] for case in CUT_CASES])
def test_data_payloads_are_cut_like_the_output_buffer(columns, max_payload, expected):
    payloads = data_payloads(columns, max_payload)
    assert b"".join(payloads) == batch_stream(columns)
    assert payloads == expected


class OutputBuffer:
    """Item-by-item model of a server's output buffer: fixed items whole, variable runs cut."""

    def __init__(self, capacity):
        self.capacity, self.buffer, self.packets = capacity, b"", []

    def flush(self):
        if self.buffer:
            self.packets.append(self.buffer)
        self.buffer = b""

    def fixed(self, data):
        if self.capacity - len(self.buffer) < len(data):
            self.flush()
        self.buffer += data

    def var(self, data):
        while data:
            room = self.capacity - len(self.buffer)
            self.buffer, data = self.buffer + data[:room], data[room:]
            if len(self.buffer) == self.capacity:
                self.flush()


def test_cutting_agrees_with_an_item_by_item_output_buffer_at_every_size():
    columns = [
        Column("x", TypeCode.LONG, V, [1, 2, 3]),
        Column("t", TypeCode.STRING, OV, ["hello", None, "", "abcdefghijklmnopqrstuvwxyz"]),
        Column("e", TypeCode.ENTITY_LIST, V, [[(0, 5), (1, 9), (0, 7)], []]),
        Column("b", TypeCode.CUSTOM_BOOL, V, [True, False]),
        Column("o", TypeCode.DOUBLE, OC, 0.5),
        Column("c", TypeCode.STRING, C, "constant text"),
        Column("n", TypeCode.ID4, V, [1, 2, 3]),
    ]
    items = ([("fixed", u32(3))] + [("fixed", i64(v)) for v in (1, 2, 3)]
             + [("fixed", u32(4)), ("var", bytes([0b1101]) + bytes(7))]
             + [("fixed", u32(5)), ("var", b"hello"), ("fixed", u32(0)), ("fixed", u32(0)), ("fixed", u32(26)),
                ("var", b"abcdefghijklmnopqrstuvwxyz")]
             + [("fixed", u32(2)), ("fixed", u32(3) + b"\x00" + u64(5)), ("fixed", b"\x01" + u64(9)),
                ("fixed", b"\x00" + u64(7)), ("fixed", u32(0))]
             + [("fixed", u32(2)), ("fixed", b"\x01"), ("fixed", b"\x00")]
             + [("fixed", b"\x01" + struct.pack("<d", 0.5))]
             + [("fixed", u32(13)), ("var", b"constant text")]
             + [("fixed", u32(3))] + [("fixed", struct.pack("<H", v)) for v in (1, 2, 3)])
    stream = batch_stream(columns)
    assert stream == b"".join(data for _, data in items)
    for capacity in range(14, len(stream) + 2):
        model = OutputBuffer(capacity)
        for how, data in items:
            getattr(model, how)(data)
        model.flush()
        assert data_payloads(columns, capacity) == model.packets, capacity


def test_bitmap_of_200_rows_continues_in_the_next_packet():
    # 200 present rows: 25 bytes of ones, then 7 zero bytes pad the bitmap to four words.
    payloads = data_payloads([Column("x", TypeCode.LONG, OV, [1] * 200)], 14)
    assert payloads[:4] == [u32(200) + b"\xff" * 10, b"\xff" * 14, b"\xff" + bytes(7), i64(1)]
    assert len(payloads) == 4 + 199


def test_large_numeric_column_is_cut_into_full_aligned_packets():
    values = np.arange(300_000, dtype=np.int64)
    payloads = data_payloads([Column("x", TypeCode.LONG, V, values)])
    # 1 MiB is a multiple of 8 but the 4-byte row count shifts the values: each full packet ends
    # 4 bytes short of the limit, before the value that would straddle it.
    assert [len(payload) for payload in payloads[:2]] == [(1 << 20) - 4, 1 << 20]
    assert b"".join(payloads) == u32(300_000) + values.tobytes()


@pytest.mark.parametrize("column, message", [
    (Column("e", TypeCode.ENTITY_LIST, C, []), "type 7 cannot be encoded with kind 2"),
    (Column("n", TypeCode.PROPERTY_NULL, V, []), "type 19 cannot be encoded with kind 0"),
    (Column("x", 9, V), "type 9 cannot be encoded with kind 0"),
    (Column("x", TypeCode.LONG, 4, [1]), "unsupported kind 4"),
])
def test_unencodable_columns_are_refused(column, message):
    with pytest.raises(ValueError, match=message):
        batch_stream([column])


def test_payload_limit_must_exceed_the_largest_fixed_item():
    columns = [Column("e", TypeCode.ENTITY_LIST, V, [[(0, 5)]])]
    with pytest.raises(ValueError, match=r"max_payload 13 must exceed the largest fixed-length item \(13 bytes\)"):
        data_payloads(columns, 13)
    assert b"".join(data_payloads(columns, 14)) == batch_stream(columns)


def parse_response(response):
    """The packets of a well-formed response as (type, payload) pairs, checking every frame."""
    assert response.startswith(OK_HEAD)
    position, packets = len(OK_HEAD), []
    while True:
        size = int(response[position:position + 8], 16)
        assert response[position + 8:position + 10] == b"\r\n"
        position += 10
        if size == 0:
            assert response[position:] == b"\r\n"
            return packets
        packet_type, length = struct.unpack_from("<BI", response, position)
        assert length == size - 5
        packets.append((packet_type, response[position + 5:position + size]))
        assert response[position + size:position + size + 2] == b"\r\n"
        position += size + 2


def test_result_response_of_one_batch_is_exact():
    batch = [Column("x", TypeCode.LONG, V, [1])]
    schema = u32(1) + u32(1) + u32(1) + b"\x00" + b"x"
    data = u32(1) + i64(1)
    expected = (OK_HEAD
                + b"00000013\r\n" + b"\x00" + u32(14) + schema + b"\r\n"
                + b"00000011\r\n" + b"\x01" + u32(12) + data + b"\r\n"
                + b"00000009\r\n" + b"\x03" + u32(4) + struct.pack("<f", 1.5) + b"\r\n"
                + b"00000000\r\n\r\n")
    assert result_response([batch], time=1.5) == expected


@pytest.mark.parametrize("batch_count, after_last, expected_types", [
    (1, None, "SCHEMA DATA END"),
    (2, None, "SCHEMA DATA BATCH_END DATA BATCH_END END"),
    (2, False, "SCHEMA DATA BATCH_END DATA END"),
    (1, True, "SCHEMA DATA BATCH_END END"),
    (0, None, "END"),
])
def test_batch_ends_separate_batches(batch_count, after_last, expected_types):
    batches = [[Column("x", TypeCode.LONG, V, [row])] for row in range(batch_count)]
    packets = parse_response(result_response(batches, batch_end_after_last=after_last))
    assert " ".join(MessageType(packet_type).name for packet_type, _ in packets) == expected_types


def test_each_batch_carries_its_own_rows():
    batches = [[Column("x", TypeCode.LONG, V, [10, 11])], [Column("x", TypeCode.LONG, V, [12])]]
    packets = parse_response(result_response(batches))
    data = [payload for packet_type, payload in packets if packet_type == MessageType.DATA]
    assert data == [u32(2) + i64(10) + i64(11), u32(1) + i64(12)]


def test_batches_with_other_columns_are_refused():
    batches = [[Column("x", TypeCode.LONG, V, [1])], [Column("x", TypeCode.DOUBLE, V, [1.0])]]
    with pytest.raises(ValueError, match="batch 1 has other columns than batch 0"):
        result_packets(batches)


def test_error_and_protocol_error_responses_are_exact():
    assert error_response(Status.PARSE_ERROR, "syntax") == (
        OK_HEAD + b"0000000c\r\n" + b"\x04" + u32(7) + b"\x02syntax" + b"\r\n" + LAST_CHUNK)
    assert protocol_error_response("bad") == (
        OK_HEAD + b"00000008\r\n" + b"\x05" + u32(3) + b"bad" + b"\r\n" + LAST_CHUNK)


def test_raw_variants_keep_what_they_are_given():
    head = b"HTTP/1.1 404 Not Found\r\n\r\n"
    mismatched = b"\x03" + u32(10) + b"1234"
    response = http_response([Packet(MessageType.BATCH_END), mismatched], head=head, last_chunk=False)
    assert response == head + b"00000005\r\n\x02" + u32(0) + b"\r\n" + b"00000009\r\n" + mismatched + b"\r\n"
    assert chunk(b"abc") == b"00000003\r\nabc\r\n"
    assert Packet(MessageType.END, b"\x00" * 4).encode() == b"\x03" + u32(4) + b"\x00" * 4


def test_unsigned_words_beside_nulls_reach_the_client_exactly(server, client):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow or cast warning while encoding
        server.add_result("q", result_response(
            [[Column("u", TypeCode.UNSIGNED_LONG, OV, [1, None, 2**64 - 1, 2**63])]]))
    assert client.query("q")["data"]["u"] == [1, None, 2**64 - 1, 2**63]

"""Large packets: runs of fixed-width values received straight into their columns keep every value,
every framing check and every failure text of packets read whole."""

import numpy as np
import pytest

from _korvelproto import KorvelProtoClient
from korvelproto.testing import (OK_HEAD, Column, Kind, MessageType, Packet, Reply, TypeCode, data_payloads,
                                 end_packet, http_response, result_response, schema_payload)

ROWS = 150_000
BIG = 1 << 17  # payload bytes: above the size from which leading values are placed


def columns(seed: int) -> tuple[list[Column], dict]:
    rng = np.random.default_rng(seed)
    longs = rng.integers(-(1 << 62), 1 << 62, ROWS, dtype=np.int64)
    doubles = rng.standard_normal(ROWS)
    flags = rng.integers(0, 2, ROWS).astype(bool)
    texts = [f"t{i}" for i in range(ROWS)]
    present = rng.random(ROWS) < 0.9
    counts = rng.integers(0, 1 << 40, ROWS, dtype=np.uint64)
    batch = [Column("l", TypeCode.LONG, Kind.VECTOR, longs), Column("s", TypeCode.STRING, Kind.VECTOR, texts),
             Column("d", TypeCode.DOUBLE, Kind.VECTOR, doubles), Column("b", TypeCode.CUSTOM_BOOL, Kind.VECTOR, flags),
             Column("o", TypeCode.LONG, Kind.OPTIONAL_VECTOR, np.ma.MaskedArray(longs, ~present)),
             Column("u", TypeCode.UNSIGNED_LONG, Kind.VECTOR, counts)]
    expected = {"l": longs, "s": texts, "d": doubles, "b": flags,
                "o": [int(v) if p else None for v, p in zip(longs.tolist(), present)], "u": counts}
    return batch, expected


def assert_result(data: dict, expected: list[dict]) -> None:
    for key in expected[0]:
        values = [v for part in expected for v in (part[key].tolist() if isinstance(part[key], np.ndarray)
                                                  else part[key])]
        got = data[key].tolist() if isinstance(data[key], np.ndarray) else data[key]
        if key == "b":
            got = [bool(v) for v in got]
        assert got == values, key


# Packet sizes: whole values only (the sender never cuts one), columns starting and ending inside
# packets at every offset the odd sizes give, one packet for several columns.
@pytest.mark.parametrize("max_payload", [1 << 20, BIG + 3, 3 * BIG + 5, 1_000_003])
def test_values_arrive_right_in_large_packets(server, client, max_payload):
    first, first_expected = columns(1)
    second, second_expected = columns(2)
    server.set_default(result_response([first, second], max_payload=max_payload))
    assert_result(client.query("q")["data"], [first_expected, second_expected])
    # The same client again: the storage of the first result comes back for the second.
    assert_result(client.query("q")["data"], [first_expected, second_expected])


def test_a_header_that_arrives_byte_by_byte(server, client):
    batch = [Column("l", TypeCode.LONG, Kind.VECTOR, np.arange(3 * BIG // 8, dtype=np.int64))]
    response = result_response([batch], max_payload=BIG)
    server.set_default(response, one_byte_per_write=True)
    assert client.query("q")["data"]["l"].tolist() == list(range(3 * BIG // 8))


LONG_ROWS = 3 * BIG // 16 + 100  # two packets of at least BIG / 2 bytes
LONGS = [Column("l", TypeCode.LONG, Kind.VECTOR, np.arange(LONG_ROWS, dtype=np.int64))]
SCHEMA = Packet(MessageType.SCHEMA, schema_payload(LONGS))
FIRST, REST = data_payloads(LONGS, BIG)


def large_response(*packets) -> bytes:
    return http_response([SCHEMA, *packets])


def with_data_len(payload: bytes, data_len: int) -> bytes:
    """A DATA chunk whose header announces data_len bytes while the chunk carries the payload."""
    return bytes([MessageType.DATA]) + data_len.to_bytes(4, "little") + payload


@pytest.mark.parametrize("reply, message", [
    (large_response(Packet(MessageType.DATA, FIRST), Packet(MessageType.DATA, REST[:-3])),
     "Framing error in column 0: value cut by a packet boundary"),
    (large_response(Packet(MessageType.DATA, FIRST), with_data_len(REST, len(REST) - 8)),
     "Proto header dataLen does not match chunk payload size"),
    (large_response(Packet(MessageType.DATA, FIRST), Packet(MessageType.DATA, REST), end_packet(),
                    Packet(MessageType.DATA, REST)),
     "Unexpected proto packet after END/ERROR"),
    (Reply(large_response(Packet(MessageType.DATA, FIRST), Packet(MessageType.DATA, REST)),
           close_after=len(OK_HEAD) + 100 + len(FIRST) + 3 * 8), "Connection closed mid-chunk"),
], ids=["cut value", "data length", "after END", "closed in a header"])
def test_broken_large_packets_fail_as_small_ones_do(server, client, reply, message):
    if isinstance(reply, Reply):
        server.set_default(reply.data, close_after=reply.close_after)
    else:
        server.set_default(reply)
    with pytest.raises(RuntimeError) as raised:
        client.query("q")
    assert str(raised.value) == message
    assert not client.is_connected()


def test_a_connection_closed_inside_placed_values(server):
    response = large_response(Packet(MessageType.DATA, FIRST), Packet(MessageType.DATA, REST), end_packet())
    server.set_default(response, close_after=len(response) - len(REST) // 2)
    client = KorvelProtoClient(server.host, server.port_text)
    client.connect()
    with pytest.raises(RuntimeError, match="^Connection closed mid-chunk$"):
        client.query("q")
    client.connect()
    server.set_default(result_response([LONGS], max_payload=BIG))
    assert client.query("q")["data"]["l"].tolist() == list(range(LONG_ROWS))

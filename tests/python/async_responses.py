"""Responses the asynchronous client's tests serve: a result of several batches, the points of its
bytes where a read can be cut short, and a one-batch result that tells whose rows a caller got."""

from korvelproto.testing import (LAST_CHUNK, OK_HEAD, Column, Kind, TypeCode, end_packet, http_response,
                                 result_packets)
from korvelproto.testing.codes import MessageType

BATCH_ROWS = [[1, 2, 3], [4, 5], [6, 7, 8, 9]]


def batch(rows: list[int]) -> list[Column]:
    return [Column("n", TypeCode.LONG, Kind.VECTOR, rows),
            Column("name", TypeCode.STRING, Kind.VECTOR, [f"person-{row}" for row in rows]),
            Column("score", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [None if row % 3 == 0 else row / 4 for row in rows]),
            Column("graph", TypeCode.STRING, Kind.CONSTANT, "g")]


PACKETS = result_packets([batch(rows) for rows in BATCH_ROWS], max_payload=40) + [end_packet(0.5)]
RESPONSE = http_response(PACKETS)
ROWS = [row for rows in BATCH_ROWS for row in rows]


def _packet_ends() -> list[tuple[int, int]]:
    """(type, offset just after its chunk) of every packet of RESPONSE."""
    ends, position = [], len(OK_HEAD)
    for packet in PACKETS:
        position += 10 + 5 + len(packet.payload) + 2
        ends.append((packet.type, position))
    return ends


def _cut_points() -> dict[str, int]:
    ends = _packet_ends()
    schema_end = ends[0][1]
    first_data_end = ends[1][1]
    batch_ends = [offset for kind, offset in ends if kind == MessageType.BATCH_END]
    end_of_end = ends[-1][1]
    return {
        "before the head": 0,
        "mid head": len(OK_HEAD) // 2,
        "after the head": len(OK_HEAD),
        "mid size line": len(OK_HEAD) + 4,
        "mid schema": len(OK_HEAD) + 12,
        "mid data chunk": schema_end + 20,
        "after a data chunk": first_data_end,
        "between batches": batch_ends[0],
        "mid second batch": batch_ends[0] + 14,
        "before the last chunk": end_of_end,
        "mid last chunk": end_of_end + len(LAST_CHUNK) // 2,
    }


CUT_POINTS = _cut_points()
"""Offsets of RESPONSE after which the server stalls, by where they fall."""

assert RESPONSE[CUT_POINTS["before the last chunk"]:] == LAST_CHUNK


def own_rows(first: int) -> bytes:
    """A one-batch result whose rows start at ``first``: the caller that gets them is the one that asked."""
    return http_response(result_packets([[Column("n", TypeCode.LONG, Kind.VECTOR, [first, first + 1])]])
                         + [end_packet(0.25)])

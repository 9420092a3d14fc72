"""A graph read in 8 partitions from the reference server, for the tests of the cluster engines.

The people of the graph have ids 0 to 1999 but those whose id % 8 is 5 or 6, so partitions 5 and 6
have no rows: one answers with the columns and no rows, the other with no columns at all. Each
other partition comes in three batches; partition 1's scores hold no null and the server sends
them as a column that cannot be null, where the others' can. The whole query gives every row in
two batches, in another order than the partitions.
"""

import numpy as np
import pyarrow as pa
import pytest

import korvelproto
from korvelproto.testing import (OK_HEAD, Column, Kind, MessageType, Packet, Reply, Status, TypeCode, end_packet,
                                 error_response, http_response, result_response, schema_payload)

COUNT = 8
BY_PARTITION = ("MATCH (p:Person) WHERE id(p) % $partitions = $partition "
                "RETURN id(p) AS id, p.name AS name, p.score AS score")
WHOLE = "MATCH (p:Person) RETURN id(p) AS id, p.name AS name, p.score AS score"
PARTITIONS = korvelproto.Partitions.modulo(BY_PARTITION, COUNT)
COMMIT = "c0ffee12"
EMPTY_WITH_COLUMNS, EMPTY_WITHOUT_COLUMNS = 5, 6
IDS = np.array([i for i in range(2000) if i % COUNT not in (EMPTY_WITH_COLUMNS, EMPTY_WITHOUT_COLUMNS)],
               dtype=np.int64)


def bound(index: int) -> str:
    """The text partition ``index`` sends."""
    return korvelproto.bind_parameters(PARTITIONS[index].cypher, PARTITIONS[index].params)


def score(person: int) -> float | None:
    return None if person % 3 == 0 and person % COUNT != 1 else person / 4


def columns(ids: np.ndarray, nullable: bool = True) -> list[Column]:
    scores = [score(int(person)) for person in ids]
    kind = Kind.OPTIONAL_VECTOR if nullable else Kind.VECTOR
    return [Column("id", TypeCode.LONG, Kind.VECTOR, ids),
            Column("name", TypeCode.STRING, Kind.VECTOR, [f"person {person}" for person in ids]),
            Column("score", TypeCode.DOUBLE, kind, scores if nullable else np.array(scores, dtype=np.float64))]


def partition_reply(index: int) -> bytes:
    ids = IDS[IDS % COUNT == index]
    if index == EMPTY_WITH_COLUMNS:
        return http_response([Packet(MessageType.SCHEMA, schema_payload(columns(ids))), end_packet(0.5)])
    if index == EMPTY_WITHOUT_COLUMNS:
        return result_response([])
    return result_response([columns(part, nullable=index != 1) for part in np.array_split(ids, 3)])


def serve(server: korvelproto.testing.ReferenceServer) -> None:
    """Makes the server answer every partition and the whole query."""
    whole = np.concatenate([IDS[::2], IDS[1::2]])
    server.add_results({WHOLE: result_response([columns(half) for half in np.array_split(whole, 2)]),
                        **{bound(index): partition_reply(index) for index in range(COUNT)}})


def fail(server: korvelproto.testing.ReferenceServer, index: int, reply: bytes | Reply) -> None:
    """Makes partition ``index`` answer ``reply`` instead."""
    server.add_results({bound(index): reply})


QUERY_ERROR = error_response(Status.EXEC_ERROR, "Property score is not readable")
"""A reply that fails a partition with a ``QueryError``."""


OTHER_COLUMNS = result_response([[Column("key", TypeCode.LONG, Kind.VECTOR, np.arange(3, dtype=np.int64))]])
"""A reply whose columns are not the other partitions'."""


TIMEOUT = 2.0
"""The settings' ``timeout`` of a read whose partition ``STALLED`` answers: far beyond what the
others take, far below the stall."""
STALLED = Reply(partition_reply(3), stall_after=len(OK_HEAD) + 4, stall_seconds=60)
"""Partition 3's answer, stalled before its first chunk until the server is released (or 60 s pass)."""


def large_reply(rows: int) -> bytes:
    """A reply of the partition's columns with ``rows`` rows: past a small ``max_result_bytes``."""
    return result_response([columns(np.arange(rows, dtype=np.int64) * COUNT)])


def settings(server: korvelproto.testing.ReferenceServer, **changes: object) -> korvelproto.ConnectionSettings:
    """Settings of the server pinned to ``COMMIT``."""
    return korvelproto.ConnectionSettings(server.host, server.port, commit=COMMIT).replace(**changes)


def whole_table(server: korvelproto.testing.ReferenceServer) -> pa.Table:
    """The unpartitioned query's table, sorted by id."""
    with settings(server).connect() as client:
        return client.query_arrow(WHOLE).sort_by("id")


def request_lines(server: korvelproto.testing.ReferenceServer) -> list[bytes]:
    return [request.split(b"\r\n", 1)[0] for request in server.requests()]


def bodies(server: korvelproto.testing.ReferenceServer) -> list[str]:
    return [request.split(b"\r\n\r\n", 1)[1].decode() for request in server.requests()]


# What a partition that fails does to a read on either engine: its reply, the settings changed for
# it, the error the caller catches, the start of its text and its attributes.
FAILED_PARTITIONS = [
    pytest.param(QUERY_ERROR, {}, korvelproto.QueryError,
                 "Partition 3 of 8: EXEC_ERROR: Property score is not readable", {"status": "EXEC_ERROR"},
                 id="query error"),
    pytest.param(large_reply(100_000), {"max_result_bytes": 200_000}, korvelproto.ResultTooLargeError,
                 "Partition 3 of 8: ", {}, id="result too large"),
    pytest.param(OTHER_COLUMNS, {}, korvelproto.ProtocolError,
                 "Partition 3 of 8: its result's schema (key: int64 not null) differs from that of partition 0 "
                 "(id: int64 not null, name: string not null, score: double)", {}, id="other columns"),
    pytest.param(STALLED, {"timeout": TIMEOUT}, korvelproto.QueryTimeoutError,
                 f"Partition 3 of 8: Query timed out after {TIMEOUT:g} s", {}, id="timeout"),
]

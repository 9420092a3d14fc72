"""The results the reliability checks send, the Python values they must arrive as, and the framing
of a response, from which the error a response cut at any byte must raise is known in advance."""

from dataclasses import dataclass

import numpy as np

from korvelproto.testing import OK_HEAD, Column, Kind, MessageType, TypeCode, result_response

QUERY = "MATCH (p:Person) RETURN p"

# Every row's values follow from its number, so the expected result is built without the encoder.
_NAMES = ["Ada", "", "Zoë ✓", "Björn", "李", "x" * 40]


def _name(row):
    return _NAMES[row % len(_NAMES)]


def _score(row):
    return None if row % 3 == 1 else row * 0.25 - 1.0


def _nick(row):
    return None if row % 4 == 2 else f"n{row}"


def _embedding(row):
    return [row + 0.5, -row, 1.0 / (row + 1), 0.0]


def _friends(row):
    return [(index % 2, row * 100 + index) for index in range(row % 4)]


VERSION = 7
_RESULT_TIME = 2.5  # a float32 value, so it arrives unchanged


def _representative_batch(rows):
    return [
        Column("id", TypeCode.LONG, Kind.VECTOR, [row * 1000 - 3 for row in rows]),
        Column("name", TypeCode.STRING, Kind.VECTOR, [_name(row) for row in rows]),
        Column("score", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [_score(row) for row in rows]),
        Column("nick", TypeCode.STRING, Kind.OPTIONAL_VECTOR, [_nick(row) for row in rows]),
        Column("embedding", TypeCode.EMBEDDING, Kind.VECTOR, [_embedding(row) for row in rows]),
        Column("version", TypeCode.LONG, Kind.CONSTANT, VERSION),
        Column("friends", TypeCode.ENTITY_LIST, Kind.VECTOR, [_friends(row) for row in rows]),
    ]


_BATCH_ROWS = [range(0, 4), range(4, 9), range(9, 12)]

# Three batches of every column form that matters, cut into packets of at most 40 payload bytes,
# so that every part of the framing (head, size lines, packet headers, payloads, CR LF, BATCH_END,
# END, last chunk) and every kind of value run is crossed by some cut.
REPRESENTATIVE = result_response([_representative_batch(rows) for rows in _BATCH_ROWS],
                                 time=_RESULT_TIME, max_payload=40)


def _representative_expected():
    rows = [row for batch in _BATCH_ROWS for row in batch]
    return {
        "data": {
            "id": np.array([row * 1000 - 3 for row in rows], dtype=np.int64),
            "name": [_name(row) for row in rows],
            "score": [_score(row) for row in rows],
            "nick": [_nick(row) for row in rows],
            "embedding": [np.array(_embedding(row), dtype=np.float32) for row in rows],
            "version": np.full(len(rows), VERSION, dtype=np.int64),
            "friends": [[{"type": "edge" if edge else "node", "id": ident} for edge, ident in _friends(row)]
                        for row in rows],
        },
        "dtypes": {"id": "Int64", "name": "String", "score": "Double", "nick": "String",
                   "embedding": "Embedding", "version": "Int64", "friends": "EntityList"},
        "time": _RESULT_TIME,
    }


REPRESENTATIVE_EXPECTED = _representative_expected()


def _soak_batch(rows):
    return [
        Column("n", TypeCode.LONG, Kind.VECTOR, list(rows)),
        Column("s", TypeCode.STRING, Kind.VECTOR, [f"person-{row}" for row in rows]),
        Column("o", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [None if row % 5 == 0 else row / 8 for row in rows]),
        Column("e", TypeCode.EMBEDDING, Kind.VECTOR, [[row, row + 1.0, row + 2.0, row + 3.0] for row in rows]),
    ]


_SOAK_ROWS = range(200)

# The soak's result: integer, text, nullable and embedding columns, 200 rows in two batches.
SOAK = result_response([_soak_batch(_SOAK_ROWS[:100]), _soak_batch(_SOAK_ROWS[100:])], time=0.5)

SOAK_EXPECTED = {
    "data": {
        "n": np.array(list(_SOAK_ROWS), dtype=np.int64),
        "s": [f"person-{row}" for row in _SOAK_ROWS],
        "o": [None if row % 5 == 0 else row / 8 for row in _SOAK_ROWS],
        "e": [np.array([row, row + 1.0, row + 2.0, row + 3.0], dtype=np.float32) for row in _SOAK_ROWS],
    },
    "dtypes": {"n": "Int64", "s": "String", "o": "Double", "e": "Embedding"},
    "time": 0.5,
}


def difference(actual, expected, where="result"):
    """None when ``actual`` equals ``expected`` with the same Python types and numpy dtypes,
    otherwise a description of the first difference."""
    if isinstance(expected, np.ndarray):
        if not isinstance(actual, np.ndarray) or actual.dtype != expected.dtype:
            return f"{where}: {type(actual).__name__} {getattr(actual, 'dtype', '')} is not {expected.dtype}"
        return None if actual.tolist() == expected.tolist() else f"{where}: {actual!r} != {expected!r}"
    if type(actual) is not type(expected):
        return f"{where}: {type(actual).__name__} is not {type(expected).__name__}"
    if isinstance(expected, dict):
        if list(actual) != list(expected):
            return f"{where}: keys {list(actual)} != {list(expected)}"
        pairs = [(actual[key], expected[key], f"{where}[{key!r}]") for key in expected]
    elif isinstance(expected, list):
        if len(actual) != len(expected):
            return f"{where}: {len(actual)} items, not {len(expected)}"
        pairs = [(a, e, f"{where}[{index}]") for index, (a, e) in enumerate(zip(actual, expected))]
    else:
        return None if actual == expected else f"{where}: {actual!r} != {expected!r}"
    for a, e, w in pairs:
        found = difference(a, e, w)
        if found:
            return found
    return None


@dataclass(frozen=True)
class Region:
    """Bytes [start, end) of a response, and the read operation of the client that takes them."""

    start: int
    end: int
    reader: str  # "head", "line" (size line or CR LF) or "chunk" (packet header and payload)


def framing(response: bytes) -> list[Region]:
    """The regions of a chunked response whose head is OK_HEAD, in order."""
    assert response.startswith(OK_HEAD)
    regions = [Region(0, len(OK_HEAD), "head")]
    position = len(OK_HEAD)
    while True:
        size = int(response[position:position + 8], 16)
        regions.append(Region(position, position + 10, "line"))
        position += 10
        if size == 0:
            regions.append(Region(position, position + 2, "line"))
            position += 2
            break
        regions.append(Region(position, position + size, "chunk"))
        regions.append(Region(position + size, position + size + 2, "line"))
        position += size + 2
    assert position == len(response), "bytes after the last chunk"
    return regions


def batch_ends(response: bytes) -> list[int]:
    """The offsets just past each BATCH_END packet of a response."""
    return [region.end for region in framing(response)
            if region.reader == "chunk" and response[region.start] == MessageType.BATCH_END]


_CLOSED = {"head": "Connection closed during HTTP read", "line": "Connection closed mid-response",
           "chunk": "Connection closed mid-chunk"}
_FAILED_READ = {"head": "Failed to read HTTP response: ", "line": "Failed to read response body: ",
                "chunk": "readv failed: "}


def region_at(regions: list[Region], offset: int) -> Region | None:
    """The region holding byte ``offset``; None past the end."""
    return next((region for region in regions if region.start <= offset < region.end), None)


def cut_message(regions: list[Region], offset: int, reset: bool = False) -> str | None:
    """The error text a query raises when only the first ``offset`` bytes of the response arrive
    and the connection then ends (None: the whole response arrived, so the query succeeds).

    The read that finds the end is the one that wanted byte ``offset``. A connection ended by a
    reset (RST, never a FIN) reports the reset; the bytes sent before it are still read first."""
    region = region_at(regions, offset)
    if region is None:
        return None
    if reset:
        return _FAILED_READ[region.reader] + "Connection reset by peer"
    return _CLOSED[region.reader]

"""Variant C: a pure-Python and numpy reader of the result protocol, written as a careful user would.

It reads the chunked response through a buffered file over the socket, gathers the DATA payloads
of a batch (packets may cut a batch's stream anywhere), joins them into the batch's byte stream
once, and decodes that stream: fixed-width columns become ``np.frombuffer`` views of it (no
further copy), texts are sliced and decoded row by row, nullable columns are unpacked from their
presence bitmap with numpy. Only the column types the benchmark uses are supported.
"""

import struct

import numpy as np

SCHEMA, DATA, BATCH_END, END, ERROR, PROTOCOL_ERROR = range(6)
VECTOR, OPTIONAL_VECTOR = 0, 1
STRING, EMBEDDING = 3, 6
FIXED_DTYPES = {0: np.dtype("<u8"), 1: np.dtype("<i8"), 2: np.dtype("<f8")}

_U32 = struct.Struct("<I")
_PACKET_HEADER = struct.Struct("<BI")
_COLUMN_HEADER = struct.Struct("<IIB")
_TIME = struct.Struct("<f")


class ProtocolError(Exception):
    """The response broke the protocol, or used a column type this reader does not handle."""


class QueryError(Exception):
    """The server answered with an ERROR packet."""


def read_result(f) -> dict:
    """Reads one complete response from the buffered binary file ``f``; returns {"data", "time"}.

    The response is always read to its last chunk, so the connection can carry the next query.
    """
    _read_head(f)
    columns: list[tuple[str, int, int]] = []
    pieces: list[memoryview] = []
    batches: list[list] = []
    time = 0.0
    error = None
    while (size := _read_size_line(f)) != 0:
        packet = f.read(size)
        if len(packet) != size:
            raise ProtocolError("connection closed mid-chunk")
        _expect_crlf(f)
        packet_type, data_len = _PACKET_HEADER.unpack_from(packet)
        if data_len != size - 5:
            raise ProtocolError("packet length does not match its chunk")
        payload = memoryview(packet)[5:]
        if packet_type == DATA:
            pieces.append(payload)
        elif packet_type == SCHEMA:
            columns = _parse_schema(payload)
        elif packet_type == BATCH_END:
            batches.append(_decode_batch(columns, pieces))
            pieces = []
        elif packet_type == END:
            # Rows after the last BATCH_END are only handed over when no batch ended before.
            if not batches:
                batches.append(_decode_batch(columns, pieces))
            (time,) = _TIME.unpack(payload)
        elif packet_type == ERROR:
            error = QueryError(payload[0], bytes(payload[1:]).decode("utf-8", "replace"))
        elif packet_type == PROTOCOL_ERROR:
            raise ProtocolError("protocol error from server: " + bytes(payload).decode("utf-8", "replace"))
        else:
            raise ProtocolError(f"invalid packet type {packet_type}")
    _expect_crlf(f)
    if error is not None:
        raise error
    return {"data": _merge_batches(columns, batches), "time": time}


def _read_head(f) -> None:
    status = f.readline()
    parts = status.split(b" ", 2)
    if len(parts) < 2 or parts[1] != b"200":
        raise ProtocolError(f"unexpected status line {status!r}")
    while (line := f.readline()) not in (b"\r\n", b""):
        pass
    if not line:
        raise ProtocolError("connection closed in the response head")


def _read_size_line(f) -> int:
    line = f.read(10)
    if len(line) != 10 or line[8:] != b"\r\n":
        raise ProtocolError(f"malformed chunk size line {line!r}")
    return int(line[:8], 16)


def _expect_crlf(f) -> None:
    if f.read(2) != b"\r\n":
        raise ProtocolError("expected CR LF after a chunk")


def _parse_schema(payload: memoryview) -> list[tuple[str, int, int]]:
    (count,) = _U32.unpack_from(payload)
    offset = 4
    columns = []
    for _ in range(count):
        name_len, type_code, kind = _COLUMN_HEADER.unpack_from(payload, offset)
        offset += _COLUMN_HEADER.size
        name = bytes(payload[offset:offset + name_len]).decode()
        offset += name_len
        columns.append((name, type_code, kind))
    return columns


def _decode_batch(columns, pieces: list[memoryview]) -> list:
    # One copy puts the batch's stream in one piece; every value is then sliced out of it.
    stream = b"".join(pieces)
    if not stream:
        return [_empty(type_code, kind) for _, type_code, kind in columns]
    values = []
    offset = 0
    for name, type_code, kind in columns:
        decode = _decoder(type_code, kind, name)
        value, offset = decode(stream, offset)
        values.append(value)
    return values


def _decoder(type_code: int, kind: int, name: str):
    if kind == VECTOR and type_code in FIXED_DTYPES:
        return lambda stream, offset: _fixed_vector(stream, offset, FIXED_DTYPES[type_code])
    if kind == OPTIONAL_VECTOR and type_code in FIXED_DTYPES:
        return lambda stream, offset: _optional_fixed_vector(stream, offset, FIXED_DTYPES[type_code])
    if type_code in (STRING, EMBEDDING) and kind in (VECTOR, OPTIONAL_VECTOR):
        make = _text if type_code == STRING else _embedding
        return lambda stream, offset: _blob_vector(stream, offset, make, kind == OPTIONAL_VECTOR)
    raise ProtocolError(f"column {name!r}: type {type_code} kind {kind} is not supported")


def _empty(type_code: int, kind: int):
    if kind == VECTOR and type_code in FIXED_DTYPES:
        return np.empty(0, FIXED_DTYPES[type_code])
    return []


def _fixed_vector(stream: bytes, offset: int, dtype: np.dtype):
    (rows,) = _U32.unpack_from(stream, offset)
    offset += 4
    values = np.frombuffer(stream, dtype, rows, offset)
    return values, offset + rows * dtype.itemsize


def _presence(stream: bytes, offset: int, rows: int) -> tuple[np.ndarray, int]:
    words = -(-rows // 64)
    bits = np.unpackbits(np.frombuffer(stream, np.uint8, words * 8, offset), bitorder="little")
    return bits[:rows].view(bool), offset + words * 8


def _optional_fixed_vector(stream: bytes, offset: int, dtype: np.dtype):
    (rows,) = _U32.unpack_from(stream, offset)
    present, offset = _presence(stream, offset + 4, rows)
    values = np.frombuffer(stream, dtype, rows, offset).tolist()
    for row in np.flatnonzero(~present).tolist():
        values[row] = None
    return values, offset + rows * dtype.itemsize


def _text(stream: bytes, start: int, end: int) -> str:
    return stream[start:end].decode()


def _embedding(stream: bytes, start: int, end: int) -> np.ndarray:
    return np.frombuffer(stream, "<f4", (end - start) // 4, start)


def _blob_vector(stream: bytes, offset: int, make, optional: bool):
    unpack = _U32.unpack_from
    (rows,) = unpack(stream, offset)
    offset += 4
    present = None
    if optional:
        present, offset = _presence(stream, offset, rows)
        present = present.tolist()
    values = [None] * rows
    for row in range(rows):
        (length,) = unpack(stream, offset)
        offset += 4
        if present is not None and not present[row]:
            continue  # a null row's slot is its 4-byte length field only
        end = offset + length
        values[row] = make(stream, offset, end)
        offset = end
    return values, offset


def _merge_batches(columns, batches: list[list]) -> dict:
    if not batches:
        return {}
    merged = {}
    for index, (name, _, _) in enumerate(columns):
        parts = [batch[index] for batch in batches]
        if len(parts) == 1:
            merged[name] = parts[0]
        elif isinstance(parts[0], np.ndarray):
            merged[name] = np.concatenate(parts)
        else:
            merged[name] = [value for part in parts for value in part]
    return merged

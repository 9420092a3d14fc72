"""A response taken apart into its head, its chunks and what follows them, and put back together.

Tools that change responses (the mutations of the differential test) work on these parts so that
a changed packet is sent in a well-framed chunk; ``join_response`` frames every chunk anew.
"""

import re
import struct
from dataclasses import dataclass, field
from typing import Iterator

from .codes import MessageType

_HEADER = struct.Struct("<BI")
_COLUMN_HEADER = struct.Struct("<IIB")
_U32 = struct.Struct("<I")
_SIZE_LINE = re.compile(rb"[0-9a-fA-F]{1,8}")
HEADER_SIZE = _HEADER.size
"""Bytes of a packet header: the type byte and the 32-bit payload length."""


@dataclass
class ResponseParts:
    """``head`` up to and including its blank line, the data of each chunk before the last one,
    and ``tail``: the last chunk and anything after it (empty when the body is unterminated)."""

    head: bytes
    chunks: list[bytes] = field(default_factory=list)
    tail: bytes = b""


def split_response(data: bytes) -> ResponseParts | None:
    """The parts of a response whose body is a run of chunks; None when it cannot be read as one."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    parts = ResponseParts(bytes(data[:head_end + 4]))
    end = head_end + 4
    for line_start, size, data_start in _chunks(data, end):
        if size == 0:
            parts.tail = bytes(data[line_start:])
            return parts
        if data[data_start + size:data_start + size + 2] != b"\r\n":
            return None
        parts.chunks.append(bytes(data[data_start:data_start + size]))
        end = data_start + size + 2
    return parts if end == len(data) else None


def _chunks(data: bytes, position: int) -> Iterator[tuple[int, int, int]]:
    """(start of the size line, size, start of the data) of each chunk from ``position`` on, as far
    as they are framed: the last one given may be cut short or lack the CR LF after its data."""
    while position < len(data):
        line_end = data.find(b"\r\n", position)
        if line_end < 0 or not _SIZE_LINE.fullmatch(data, position, line_end):
            return
        size = int(data[position:line_end], 16)
        yield position, size, line_end + 2
        position = line_end + 2 + size
        if size == 0 or data[position:position + 2] != b"\r\n":
            return
        position += 2


def join_response(parts: ResponseParts) -> bytes:
    """The response of these parts, each chunk with a size line of its own length."""
    framed = [b"%08x\r\n%s\r\n" % (len(chunk), chunk) for chunk in parts.chunks]
    return parts.head + b"".join(framed) + parts.tail


def packet(packet_type: int, payload: bytes) -> bytes:
    """A chunk's data: a packet header that announces ``payload``'s length, then the payload."""
    return _HEADER.pack(packet_type, len(payload)) + payload


def packet_type(chunk: bytes) -> int | None:
    """The type byte of the packet in a chunk; None for a chunk too short to hold a header."""
    return chunk[0] if len(chunk) >= HEADER_SIZE else None


def schema_columns(data: bytes) -> list[list[tuple[bytes, int, int]]]:
    """(name, type code, kind code) of each column of each SCHEMA packet of the response, read as far
    as the chunks can be; a packet too short for its columns gives those it holds."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return []
    return [_schema_payload_columns(data[start + HEADER_SIZE:start + size])
            for _, size, start in _chunks(data, head_end + 4)
            if packet_type(data[start:start + size]) == MessageType.SCHEMA]


def through_batch(data: bytes, count: int) -> bytes | None:
    """The response cut after the ``count``-th BATCH_END that follows its first SCHEMA packet, then
    its first END packet after that point and the last chunk; None when it cannot be split, has no
    such BATCH_END or no DATA packet after it (the cut would change nothing)."""
    parts = split_response(data)
    if parts is None:
        return None
    types = [packet_type(chunk) for chunk in parts.chunks]
    if MessageType.SCHEMA not in types:
        return None
    ends = [index for index in range(types.index(MessageType.SCHEMA), len(types))
            if types[index] == MessageType.BATCH_END]
    if len(ends) < count or MessageType.DATA not in types[ends[count - 1]:]:
        return None
    cut = ends[count - 1] + 1
    end = [chunk for chunk, kind in zip(parts.chunks[cut:], types[cut:]) if kind == MessageType.END][:1]
    return join_response(ResponseParts(parts.head, parts.chunks[:cut] + end, b"00000000\r\n\r\n"))


def has_short_chunk(data: bytes) -> bool:
    """Whether a chunk size line, as far as they can be read, announces fewer bytes than a packet
    header (and more than none, which ends the body)."""
    head_end = data.find(b"\r\n\r\n")
    return head_end >= 0 and any(0 < size < HEADER_SIZE for _, size, _ in _chunks(data, head_end + 4))


def _schema_payload_columns(payload: bytes) -> list[tuple[bytes, int, int]]:
    if len(payload) < _U32.size:
        return []
    (count,) = _U32.unpack_from(payload)
    position = _U32.size
    columns = []
    for _ in range(count):
        if position + _COLUMN_HEADER.size > len(payload):
            break
        name_length, type_code, kind = _COLUMN_HEADER.unpack_from(payload, position)
        position += _COLUMN_HEADER.size
        columns.append((payload[position:position + name_length], type_code, kind))
        position += name_length
    return columns

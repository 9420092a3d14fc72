"""Seeded mutations of responses: changed packets in well-framed chunks, and changed raw bytes.

Most mutations work on the packets (``response_parts``) so that the change reaches the decoder
instead of failing the chunk framing: a payload byte or 32-bit word set to a value chosen to hit
limits (row counts one off, lengths past the end, bytes that are not UTF-8), bytes inserted or
deleted, packets split, joined, dropped, repeated, swapped or retyped, a BATCH_END moved in, a
packet taken from another response, a column header of the schema changed, a packet header that
announces another length. The rest change the raw response: any byte, a cut, bytes after the end,
the head. ``mutate`` applies one to three of them, all drawn from the ``random.Random`` it is given,
so the same seed gives the same bytes.
"""

import random
import struct
from typing import Callable, Sequence

from ..wire_columns import ROWS
from .codes import MessageType
from .response_parts import HEADER_SIZE, ResponseParts, join_response, packet, packet_type, split_response

_U32 = struct.Struct("<I")
_INTERESTING_BYTES = (0x00, 0x01, 0x02, 0x03, 0x05, 0x7f, 0x80, 0xc3, 0xfe, 0xff)
_INTERESTING_WORDS = (0, 1, 2, 3, 4, 8, 64, 0x7fff_ffff, 0x8000_0000, 0xffff_ffff)
_TYPE_CODES = sorted({row.type for row in ROWS})
_KINDS = sorted({row.kind for row in ROWS})


def mutate(response: bytes, rng: random.Random, donors: Sequence[bytes]) -> tuple[bytes, list[str]]:
    """A mutation of ``response`` and the names of the changes made (``donors`` lend packets)."""
    names = []
    for _ in range(rng.choice((1, 1, 2, 3))):
        parts = split_response(response)
        if parts is not None and parts.chunks and rng.random() < 0.8:
            name, change = rng.choice(_PACKET_CHANGES)
            change(parts, rng, donors)
            response = join_response(parts)
        else:
            name, change_bytes = rng.choice(_BYTE_CHANGES)
            response = change_bytes(response, rng)
        names.append(name)
    return response, names


def _pick(parts: ResponseParts, rng: random.Random, types: tuple[int, ...] = ()) -> int:
    """The index of a chunk, preferring packets of the given types when the response has any."""
    preferred = [index for index, chunk in enumerate(parts.chunks) if packet_type(chunk) in types]
    return rng.choice(preferred or range(len(parts.chunks)))


def _payload_position(chunk: bytes | bytearray, rng: random.Random) -> int:
    return rng.randrange(HEADER_SIZE, len(chunk)) if len(chunk) > HEADER_SIZE else len(chunk)


def _set_payload_byte(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng, (MessageType.DATA, MessageType.SCHEMA))
    chunk = bytearray(parts.chunks[index])
    if len(chunk) > HEADER_SIZE:
        position = _payload_position(chunk, rng)
        chunk[position] = rng.choice(_INTERESTING_BYTES) if rng.random() < 0.7 else rng.randrange(256)
    parts.chunks[index] = bytes(chunk)


def _set_payload_word(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng, (MessageType.DATA, MessageType.SCHEMA))
    chunk = bytearray(parts.chunks[index])
    if len(chunk) >= HEADER_SIZE + 4:
        position = rng.randrange(HEADER_SIZE, len(chunk) - 3)
        (old,) = _U32.unpack_from(chunk, position)
        _U32.pack_into(chunk, position, _nearby_word(old, rng))
    parts.chunks[index] = bytes(chunk)


def _change_first_count(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """The first word of a DATA payload, often a column's row count, one or two off."""
    index = _pick(parts, rng, (MessageType.DATA,))
    chunk = bytearray(parts.chunks[index])
    if len(chunk) >= HEADER_SIZE + 4:
        (old,) = _U32.unpack_from(chunk, HEADER_SIZE)
        _U32.pack_into(chunk, HEADER_SIZE, (old + rng.choice((-2, -1, 1, 2))) % 2**32)
    parts.chunks[index] = bytes(chunk)


def _nearby_word(old: int, rng: random.Random) -> int:
    if rng.random() < 0.5:
        return rng.choice(_INTERESTING_WORDS)
    return (old + rng.choice((-3, -2, -1, 1, 2, 3, 256, -256))) % 2**32


def _insert_payload_bytes(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng, (MessageType.DATA, MessageType.SCHEMA))
    chunk = parts.chunks[index]
    position = _payload_position(chunk, rng)
    inserted = bytes(rng.choice(_INTERESTING_BYTES) for _ in range(rng.choice((1, 1, 4, 8, 9))))
    parts.chunks[index] = _reheaded(chunk[:position] + inserted + chunk[position:])


def _delete_payload_bytes(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng, (MessageType.DATA, MessageType.SCHEMA))
    chunk = parts.chunks[index]
    position = _payload_position(chunk, rng)
    parts.chunks[index] = _reheaded(chunk[:position] + chunk[position + rng.choice((1, 1, 4, 8, 9)):])


def _reheaded(chunk: bytes) -> bytes:
    """The chunk with a packet header that announces its payload's new length."""
    return packet(chunk[0], chunk[HEADER_SIZE:]) if len(chunk) >= HEADER_SIZE else chunk


def _split_data(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """A DATA packet cut into two at any byte, where a server would not cut it."""
    index = _pick(parts, rng, (MessageType.DATA,))
    chunk = parts.chunks[index]
    if packet_type(chunk) == MessageType.DATA and len(chunk) > HEADER_SIZE + 1:
        position = rng.randrange(HEADER_SIZE + 1, len(chunk))
        parts.chunks[index:index + 1] = [packet(MessageType.DATA, chunk[HEADER_SIZE:position]),
                                         packet(MessageType.DATA, chunk[position:])]


def _join_data(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """Two DATA packets in a row made one."""
    runs = [index for index in range(len(parts.chunks) - 1)
            if packet_type(parts.chunks[index]) == packet_type(parts.chunks[index + 1]) == MessageType.DATA]
    if runs:
        index = rng.choice(runs)
        joined = parts.chunks[index][HEADER_SIZE:] + parts.chunks[index + 1][HEADER_SIZE:]
        parts.chunks[index:index + 2] = [packet(MessageType.DATA, joined)]


def _drop_packet(parts: ResponseParts, rng: random.Random, _donors) -> None:
    del parts.chunks[_pick(parts, rng)]


def _repeat_packet(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng)
    parts.chunks.insert(rng.randrange(len(parts.chunks) + 1), parts.chunks[index])


def _swap_packets(parts: ResponseParts, rng: random.Random, _donors) -> None:
    first, second = _pick(parts, rng), _pick(parts, rng)
    parts.chunks[first], parts.chunks[second] = parts.chunks[second], parts.chunks[first]


def _retype_packet(parts: ResponseParts, rng: random.Random, _donors) -> None:
    index = _pick(parts, rng)
    chunk = parts.chunks[index]
    if chunk:
        new_type = rng.choice((*MessageType, 6, 0xff))
        parts.chunks[index] = bytes([new_type]) + chunk[1:]


def _insert_batch_end(parts: ResponseParts, rng: random.Random, _donors) -> None:
    parts.chunks.insert(rng.randrange(len(parts.chunks) + 1), packet(MessageType.BATCH_END, b""))


def _insert_donor_packet(parts: ResponseParts, rng: random.Random, donors: Sequence[bytes]) -> None:
    donor = split_response(rng.choice(donors)) if donors else None
    if donor is not None and donor.chunks:
        parts.chunks.insert(rng.randrange(len(parts.chunks) + 1), rng.choice(donor.chunks))


def _change_column_header(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """One column of the SCHEMA packet given another type or kind code, or a name that is not UTF-8."""
    index = _pick(parts, rng, (MessageType.SCHEMA,))
    chunk = bytearray(parts.chunks[index])
    if packet_type(bytes(chunk)) != MessageType.SCHEMA:
        return
    headers = _column_header_positions(bytes(chunk))
    if not headers:
        return
    position, name_length = rng.choice(headers)
    change = rng.randrange(3)
    if change == 0:
        _U32.pack_into(chunk, position + 4, rng.choice((*_TYPE_CODES, 9, 10, 17, 20, 0xffff_ffff)))
    elif change == 1:
        chunk[position + 8] = rng.choice((*_KINDS, 4, 0xff))
    elif 0 < name_length <= len(chunk) - position - 9:
        chunk[position + 9 + rng.randrange(name_length)] = rng.choice((0x80, 0xc3, 0xff))
    parts.chunks[index] = bytes(chunk)


def _column_header_positions(chunk: bytes) -> list[tuple[int, int]]:
    """(position, name length) of each column header of a SCHEMA packet, as far as it can be read."""
    position = HEADER_SIZE + 4
    found = []
    while position + 9 <= len(chunk):
        (name_length,) = _U32.unpack_from(chunk, position)
        found.append((position, name_length))
        position += 9 + name_length
    return found[:_U32.unpack_from(chunk, HEADER_SIZE)[0]] if len(chunk) >= HEADER_SIZE + 4 else []


def _announce_other_length(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """A packet header whose length disagrees with its chunk's."""
    index = _pick(parts, rng)
    chunk = bytearray(parts.chunks[index])
    if len(chunk) >= HEADER_SIZE:
        (old,) = _U32.unpack_from(chunk, 1)
        _U32.pack_into(chunk, 1, _nearby_word(old, rng))
    parts.chunks[index] = bytes(chunk)


def _shorten_chunk(parts: ResponseParts, rng: random.Random, _donors) -> None:
    """A chunk shorter than a packet header."""
    index = _pick(parts, rng)
    parts.chunks[index] = parts.chunks[index][:rng.randrange(1, HEADER_SIZE)]


_PACKET_CHANGES: list[tuple[str, Callable]] = [
    ("payload byte", _set_payload_byte),
    ("payload byte", _set_payload_byte),
    ("payload word", _set_payload_word),
    ("payload word", _set_payload_word),
    ("first count of a DATA packet", _change_first_count),
    ("first count of a DATA packet", _change_first_count),
    ("bytes inserted into a payload", _insert_payload_bytes),
    ("bytes deleted from a payload", _delete_payload_bytes),
    ("DATA packet split", _split_data),
    ("DATA packets joined", _join_data),
    ("packet dropped", _drop_packet),
    ("packet repeated", _repeat_packet),
    ("packets swapped", _swap_packets),
    ("packet retyped", _retype_packet),
    ("BATCH_END inserted", _insert_batch_end),
    ("packet of another response inserted", _insert_donor_packet),
    ("column header changed", _change_column_header),
    ("column header changed", _change_column_header),
    ("packet header announces another length", _announce_other_length),
    ("chunk shorter than a packet header", _shorten_chunk),
]


def _flip_bit(response: bytes, rng: random.Random) -> bytes:
    if not response:
        return response
    position = rng.randrange(len(response))
    return response[:position] + bytes([response[position] ^ (1 << rng.randrange(8))]) + response[position + 1:]


def _cut_short(response: bytes, rng: random.Random) -> bytes:
    return response[:rng.randrange(len(response) + 1)]


def _append_bytes(response: bytes, rng: random.Random) -> bytes:
    return response + rng.choice((b"\r\n", b"00000000\r\n\r\n", b"x", packet(MessageType.END, b"\0\0\0\0")))


def _change_head(response: bytes, rng: random.Random) -> bytes:
    old, new = rng.choice(((b"200 OK", b"500 Internal Server Error"), (b"HTTP/1.1", b"HTTP/1.0"),
                           (b"Transfer-Encoding: chunked\r\n", b""), (b"chunked", b"gzip"),
                           (b"\r\n\r\n", b"\r\nContent-Length: 5\r\n\r\n"),
                           (b"application/korvel-proto", b"text/plain")))
    return response.replace(old, new, 1)


_BYTE_CHANGES: list[tuple[str, Callable]] = [
    ("bit flipped", _flip_bit),
    ("bit flipped", _flip_bit),
    ("response cut short", _cut_short),
    ("bytes after the end", _append_bytes),
    ("head changed", _change_head),
]

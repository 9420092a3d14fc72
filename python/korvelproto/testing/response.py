"""Packets and complete HTTP responses of the result protocol, well-formed or deliberately broken."""

import struct
from dataclasses import dataclass
from typing import Sequence, Union

from .codes import MessageType
from .encoder import MAX_PAYLOAD, Column, cut_batch, schema_payload

OK_HEAD = (b"HTTP/1.1 200 OK\r\n"
           b"Content-Type: application/korvel-proto\r\n"
           b"Transfer-Encoding: chunked\r\n"
           b"\r\n")
"""Head of a successful response."""

LAST_CHUNK = b"00000000\r\n\r\n"
"""The last chunk that closes a response body."""


@dataclass(frozen=True)
class Packet:
    """One protocol packet; ``payload`` is any bytes-like object."""

    type: int
    payload: bytes | memoryview = b""

    def encode(self) -> bytes:
        """Header (type byte, 32-bit payload length) followed by the payload."""
        return _header(self.type, len(self.payload)) + bytes(self.payload)


def end_packet(time: float = 0.0) -> Packet:
    """END carrying the execution time as a 32-bit float."""
    return Packet(MessageType.END, struct.pack("<f", time))


def error_packet(status: int, message: str | bytes = b"") -> Packet:
    """ERROR carrying a status byte and the error text."""
    return Packet(MessageType.ERROR, bytes([status]) + _as_bytes(message))


def protocol_error_packet(text: str | bytes) -> Packet:
    """PROTOCOL_ERROR whose whole payload is the text."""
    return Packet(MessageType.PROTOCOL_ERROR, _as_bytes(text))


def result_packets(batches: Sequence[Sequence[Column]], *, max_payload: int = MAX_PAYLOAD,
                   batch_end_after_last: bool | None = None) -> list[Packet]:
    """SCHEMA (from the first batch), then each batch's DATA packets, with BATCH_END between batches.

    The client hands over at END only the rows of a result that had no BATCH_END, so the rows
    after the last BATCH_END of a multi-batch result would be lost. ``batch_end_after_last=None``
    therefore adds a BATCH_END after the last batch exactly when there is more than one batch;
    ``True`` or ``False`` force the choice. No END is added. Every batch must have the same column
    names, types and kinds as the first.
    """
    if not batches:
        return []
    _check_same_schema(batches)
    if batch_end_after_last is None:
        batch_end_after_last = len(batches) > 1
    packets = [Packet(MessageType.SCHEMA, schema_payload(batches[0]))]
    for index, batch in enumerate(batches):
        packets += [Packet(MessageType.DATA, payload) for payload in cut_batch(batch, max_payload)]
        if index + 1 < len(batches) or batch_end_after_last:
            packets.append(Packet(MessageType.BATCH_END))
    return packets


def chunk(data: bytes | memoryview) -> bytes:
    """One chunk of the body: 8-hex-digit size line, the data, CR LF."""
    return b"%08x\r\n" % len(data) + bytes(data) + b"\r\n"


def http_response(packets: Sequence[Union[Packet, bytes]], *, head: bytes = OK_HEAD,
                  last_chunk: bool = True) -> bytes:
    """A response: ``head``, one chunk per packet, then the last chunk.

    A ``bytes`` item is sent as the chunk's data exactly as given, which allows packets whose header
    does not match their payload. ``last_chunk=False`` leaves the body unterminated.
    """
    parts = [head]
    for packet in packets:
        if isinstance(packet, Packet):
            size = len(packet.payload)
            parts += [b"%08x\r\n" % (5 + size), _header(packet.type, size), packet.payload, b"\r\n"]
        else:
            parts += [b"%08x\r\n" % len(packet), packet, b"\r\n"]
    if last_chunk:
        parts.append(LAST_CHUNK)
    return b"".join(parts)


def result_response(batches: Sequence[Sequence[Column]], *, time: float = 0.0,
                    max_payload: int = MAX_PAYLOAD, batch_end_after_last: bool | None = None) -> bytes:
    """A complete successful response: ``result_packets`` followed by END with ``time``."""
    packets = result_packets(batches, max_payload=max_payload, batch_end_after_last=batch_end_after_last)
    return http_response(packets + [end_packet(time)])


def error_response(status: int, message: str | bytes = b"") -> bytes:
    """A complete response whose only packet is ERROR with ``status`` and ``message``."""
    return http_response([error_packet(status, message)])


def protocol_error_response(text: str | bytes) -> bytes:
    """A complete response whose only packet is PROTOCOL_ERROR with ``text``."""
    return http_response([protocol_error_packet(text)])


def _check_same_schema(batches: Sequence[Sequence[Column]]) -> None:
    first = [(column.name, column.type, column.kind) for column in batches[0]]
    for index, batch in enumerate(batches[1:], start=1):
        if [(column.name, column.type, column.kind) for column in batch] != first:
            raise ValueError(f"batch {index} has other columns than batch 0")


def _header(packet_type: int, size: int) -> bytes:
    return struct.pack("<BI", packet_type, size)


def _as_bytes(text: str | bytes) -> bytes:
    return text.encode() if isinstance(text, str) else bytes(text)

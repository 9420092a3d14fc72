"""The inputs of the fuzz targets that read server bytes, as the whole responses they stand for.

``fuzz_response_stream`` inputs are a control byte, a schedule of piece sizes and then the response;
``fuzz_decoder`` inputs are packet records (a byte whose value modulo 4 is the packet type; for SCHEMA
and DATA a 16-bit length and the payload), up to an END record, which become a response of one chunk
per packet (an END record carries no time, so its packet is given one). The formats are described at
the top of each target's source.
"""

import struct
from pathlib import Path
from typing import Iterator

from .codes import MessageType
from .response import Packet, end_packet, http_response

RESPONSE_TARGET = "fuzz_response_stream"
DECODER_TARGET = "fuzz_decoder"
_END_TIME = 1.5


def corpus_responses(corpus: Path) -> Iterator[tuple[str, bytes]]:
    """(name, response) of every input of the two targets in a corpus folder, in name order."""
    for target, response_of in ((RESPONSE_TARGET, response_stream_input), (DECODER_TARGET, decoder_input)):
        for path in sorted((corpus / target).iterdir()):
            yield f"{target}/{path.name}", response_of(path.read_bytes())


def response_stream_input(data: bytes) -> bytes:
    """The response of a ``fuzz_response_stream`` input: what follows its control byte and schedule."""
    if not data:
        return b""
    return data[1 + (data[0] & 0x07):]


def decoder_input(data: bytes) -> bytes:
    """The response of a ``fuzz_decoder`` input's packet records."""
    packets = []
    position = 0
    while position < len(data):
        packet_type = data[position] % 4
        position += 1
        if packet_type in (MessageType.SCHEMA, MessageType.DATA):
            (length,) = struct.unpack_from("<H", data.ljust(position + 2, b"\x00"), position)
            payload = data[position + 2:position + 2 + length]
            position += 2 + length
            packets.append(Packet(packet_type, payload))
        elif packet_type == MessageType.END:
            packets.append(end_packet(_END_TIME))
            break
        else:
            packets.append(Packet(packet_type))
    return http_response(packets)

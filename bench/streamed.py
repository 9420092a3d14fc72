"""The streamed shape: 2 GiB of int64 + float64 in batches of 16 MiB, read only through a stream.

Its response is written to a file, batch by batch, and the reference server sends it from a
read-only map of that file (``MappedFile``), so that neither the benchmark's process nor the
server's holds 2 GiB of memory for it. Every batch has values of its own and its own checksum, and
ends with BATCH_END, so that a stream hands it over as it arrives.
"""

import mmap
import os
import zlib

import numpy as np

from korvelproto.testing import (OK_HEAD, Column, Kind, MessageType, Packet, TypeCode, cut_batch, end_packet,
                                 http_response, schema_payload)

from checks import data_checksum
from shapes import ShapeMeta

NAME = "streamed"
BATCH_ROWS = 1 << 20
"""Rows per batch: 16 MiB of values (an int64 and a float64 per row)."""
BATCHES = 128
"""Batches at full size: 2 GiB of values."""
SEED_KEY = 99  # keeps these values apart from those of the other shapes


class MappedFile:
    """A response kept in a file; it reaches the server's process as a read-only map of the file."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __reduce__(self):
        return (map_file, (self.path,))


def map_file(path: str) -> mmap.mmap:
    with open(path, "rb") as handle:
        return mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)


def register_streamed(scale: float, server, path: str, seed: int = 20240611) -> ShapeMeta:
    """Writes the streamed shape's response to ``path``, serves it and returns its metadata."""
    batches = max(2, round(BATCHES * scale))
    with open(path, "wb") as out:
        written = _write_response(out, batches, seed)
    query = f"bench:{NAME}"
    server.add_result(query, MappedFile(path))
    # The server has mapped the file by now; the map outlives the file's name.
    os.remove(path)
    rows = batches * BATCH_ROWS
    title = f"{rows:,} int64 + {rows:,} float64 ({written['values'] / 2**30:,.2f} GiB) in {batches} batches of 16 MiB"
    return ShapeMeta(NAME, title, False, query, None, rows, written["size"], 0, written["values"],
                     written["packets"], written["crc"], base=NAME, batches=batches,
                     largest_batch_bytes=written["largest"], streamed=True,
                     batch_expected=tuple(written["expected"]))


def _write_response(out, batches: int, seed: int) -> dict:
    written = {"size": 0, "crc": 0, "values": 0, "largest": 0, "packets": 0, "expected": []}

    def write(data: bytes) -> None:
        out.write(data)
        written["size"] += len(data)
        written["crc"] = zlib.crc32(data, written["crc"])

    write(OK_HEAD)
    schema = Packet(MessageType.SCHEMA, schema_payload(_columns(np.empty(0, np.int64), np.empty(0))))
    write(http_response([schema], head=b"", last_chunk=False))
    for index in range(batches):
        rng = np.random.default_rng([seed, SEED_KEY, index])
        x = rng.integers(-(1 << 62), 1 << 62, BATCH_ROWS, dtype=np.int64)
        y = rng.standard_normal(BATCH_ROWS)
        payloads = cut_batch(_columns(x, y))
        write(http_response([Packet(MessageType.DATA, payload) for payload in payloads]
                            + [Packet(MessageType.BATCH_END)], head=b"", last_chunk=False))
        batch_bytes = sum(len(payload) for payload in payloads)
        written["values"] += batch_bytes
        written["largest"] = max(written["largest"], batch_bytes)
        written["packets"] += len(payloads) + 1
        written["expected"].append(data_checksum({"x": x, "y": y}))
    write(http_response([end_packet(0.25)], head=b""))
    written["packets"] += 2
    return written


def _columns(x: np.ndarray, y: np.ndarray) -> list[Column]:
    return [Column("x", TypeCode.LONG, Kind.VECTOR, x), Column("y", TypeCode.DOUBLE, Kind.VECTOR, y)]

"""The readers that return what ``query`` returns, and the raw ones; each sends one request.

A         raw socket: the protocol response read with ``recv_into`` into a preallocated, pre-touched
          buffer (the physical limit of getting the bytes into Python; nothing is decoded).
A-native  the same in C (``native_reader.c``): the physical limit of getting the bytes into the process.
B         pyarrow: the same columns as an Arrow IPC stream, handed to numpy (lists of the same Python
          objects for texts and nullable columns, one float32 array per embedding).
C         pure Python and numpy: ``pydecoder`` reading the protocol response.
D         the native client: ``KorvelProtoClient.query``.

The readers of Arrow tables and data frames are in ``arrow_readers``.
"""

import ctypes
import os
import socket
import zlib

import numpy as np

import pydecoder
from checks import data_checksum
from shapes import ShapeMeta, request_bytes

HOST = "127.0.0.1"
NATIVE_READER_LIBRARY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                     "build", "bench", "native_reader.so")


class ReaderUnavailable(Exception):
    """The reader cannot run here (an API or a build it needs is missing); reported as n/a."""


def read_content_length(file) -> int | None:
    """Reads a response head off the buffered file; returns its Content-Length, if any."""
    lines = []
    while (line := file.readline()) != b"\r\n":
        if not line:
            raise ConnectionError("server closed the connection in the response head")
        lines.append(line)
    return content_length(b"".join(lines))


def content_length(head: bytes) -> int | None:
    """The Content-Length of a response head (without the blank line that ends it), if any."""
    status, *fields = head.rstrip(b"\r\n").split(b"\r\n")
    if b" 200 " not in status:
        raise ConnectionError(f"unexpected status line {status!r}")
    length = None
    for field in fields:
        name, _, value = field.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return length


class RawSocketReader:
    """A: reads the response bytes as fast as Python can take them off the socket."""

    def __init__(self, port: int, buffer_bytes: int) -> None:
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._buffer = bytearray(buffer_bytes)
        # Pre-touch every page, so that no first-touch fault is counted against the reads.
        np.frombuffer(self._buffer, np.uint8)[::4096] = 1
        self._view = memoryview(self._buffer)

    def read(self, meta: ShapeMeta) -> int:
        self._sock.sendall(request_bytes(meta.query, self._port))
        view, total, received = self._view, meta.wire_bytes, 0
        while received < total:
            count = self._sock.recv_into(view[received:total])
            if count == 0:
                raise ConnectionError("server closed the connection mid-response")
            received += count
        return received

    def check(self, result: int, meta: ShapeMeta) -> bool:
        return result == meta.wire_bytes and zlib.crc32(self._view[:result]) == meta.response_crc


class NativeRawReader:
    """A-native: the response read by C code into a pre-touched buffer advised for huge pages."""

    def __init__(self, port: int, buffer_bytes: int) -> None:
        if not os.path.exists(NATIVE_READER_LIBRARY):
            raise ReaderUnavailable(f"{NATIVE_READER_LIBRARY} was not built")
        library = ctypes.CDLL(NATIVE_READER_LIBRARY)
        library.native_reader_open.restype = ctypes.c_void_p
        library.native_reader_open.argtypes = [ctypes.c_int, ctypes.c_size_t]
        library.native_reader_buffer.restype = ctypes.c_void_p
        library.native_reader_buffer.argtypes = [ctypes.c_void_p]
        library.native_reader_read.restype = ctypes.c_longlong
        library.native_reader_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._reader = library.native_reader_open(self._sock.fileno(), buffer_bytes)
        if not self._reader:
            raise MemoryError(f"the C reader could not map {buffer_bytes:,} bytes")
        address = library.native_reader_buffer(self._reader)
        self._view = memoryview((ctypes.c_char * buffer_bytes).from_address(address)).cast("B")
        self._read = library.native_reader_read

    def read(self, meta: ShapeMeta) -> int:
        request = request_bytes(meta.query, self._port)
        count = self._read(self._reader, request, len(request))
        if count < 0:
            raise ConnectionError(f"the C reader failed with code {count}")
        return count

    def check(self, result: int, meta: ShapeMeta) -> bool:
        return result == meta.wire_bytes and zlib.crc32(self._view[:result]) == meta.response_crc


class ArrowReader:
    """B: reads a Content-Length framed Arrow IPC stream and converts its columns."""

    def __init__(self, port: int) -> None:
        import pyarrow as pa
        import pyarrow.ipc  # noqa: F401  (imported up front, not inside the timed reads)

        self._pa = pa
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._file = self._sock.makefile("rb", buffering=1 << 16)

    def read(self, meta: ShapeMeta) -> dict:
        self._sock.sendall(request_bytes(meta.arrow_query, self._port))
        body = self._file.read(read_content_length(self._file))
        table = self._pa.ipc.open_stream(body).read_all()
        return {name: self._to_python(table.column(name)) for name in table.column_names}

    def check(self, result: dict, meta: ShapeMeta) -> bool:
        return data_checksum(result) == meta.expected

    def _to_python(self, column):
        pa = self._pa
        array = column.combine_chunks() if column.num_chunks != 1 else column.chunk(0)
        if pa.types.is_list(array.type):
            return self._float_rows(array)
        if pa.types.is_string(array.type) or array.null_count:
            return array.to_pylist()
        return array.to_numpy()


    @staticmethod
    def _float_rows(array) -> list:
        """One float32 array per row, views of the received values (rows of one two-dimensional
        array when every row has the same length, as ``query`` gives them)."""
        offsets = array.offsets.to_numpy()
        values = array.flatten().to_numpy()
        lengths = np.diff(offsets)
        if len(array) and (lengths == lengths[0]).all():
            return list(values.reshape(len(array), int(lengths[0])))
        return np.split(values, (offsets[1:-1] - offsets[0]).tolist())


class PythonReader:
    """C: the pure-Python protocol reader over a buffered file on the socket."""

    def __init__(self, port: int) -> None:
        self._port = port
        self._sock = socket.create_connection((HOST, port))
        self._file = self._sock.makefile("rb", buffering=1 << 18)

    def read(self, meta: ShapeMeta) -> dict:
        self._sock.sendall(request_bytes(meta.query, self._port))
        return pydecoder.read_result(self._file)["data"]

    def check(self, result: dict, meta: ShapeMeta) -> bool:
        return data_checksum(result) == meta.expected


class NativeReader:
    """D: the native client, one connection kept for every query as an application would."""

    def __init__(self, port: int) -> None:
        from _korvelproto import KorvelProtoClient

        self._client = KorvelProtoClient(HOST, str(port))
        self._client.connect()

    def read(self, meta: ShapeMeta) -> dict:
        return self._client.query(meta.query)["data"]

    def check(self, result: dict, meta: ShapeMeta) -> bool:
        return data_checksum(result) == meta.expected

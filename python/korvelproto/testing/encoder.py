"""Encoder of result batches: columns into the batch byte stream and into the DATA payloads a server cuts.

A server writes a batch column after column into a fixed-capacity output buffer and sends one
DATA packet each time the buffer is drained. Fixed-length items (row counts, lengths, fixed-width
values, skipped slots, entity entries, an optional constant's presence byte with what follows it,
an entity list's count with its first entry) are written whole: the buffer is flushed before one
that does not fit. Variable-length runs (text, embedding and identifier-list bytes, presence
bitmaps) are cut wherever the buffer becomes full. The encoder records where the fixed-length items
lie in the stream and cuts the stream by the same rule, so large numeric columns are handled as
whole arrays instead of item by item.
"""

import struct
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

from ..wire_columns import KINDS
from .codes import Kind, TypeCode

MAX_PAYLOAD = 1 << 20
"""Largest DATA payload the native client accepts (its input buffer capacity)."""

_FIXED, _PREFIXED, _ENTITIES, _NOTHING = "fixed", "length-prefixed", "entities", "nothing"

_LAYOUTS = {
    # How the values of each wire type are written: fixed-width little-endian values (the numpy
    # dtype of one), a 4-byte byte length and then the bytes (the numpy dtype of their items, None
    # for UTF-8 text), a count and then (is_edge, id) entries, or no bytes at all. The kinds each
    # type comes in are the client's table's (``KINDS``).
    TypeCode.UNSIGNED_LONG: (_FIXED, "<u8"),
    TypeCode.LONG: (_FIXED, "<i8"),
    TypeCode.DOUBLE: (_FIXED, "<f8"),
    TypeCode.STRING: (_PREFIXED, None),
    TypeCode.CUSTOM_BOOL: (_FIXED, "u1"),
    TypeCode.ID_LIST: (_PREFIXED, "<u8"),
    TypeCode.EMBEDDING: (_PREFIXED, "<f4"),
    TypeCode.ENTITY_LIST: (_ENTITIES, None),
    TypeCode.VALUE_TYPE: (_FIXED, "u1"),
    TypeCode.ID1: (_FIXED, "<u8"),
    TypeCode.ID2: (_FIXED, "<u8"),
    TypeCode.ID3: (_FIXED, "<u8"),
    TypeCode.ID4: (_FIXED, "<u2"),
    TypeCode.ID5: (_FIXED, "<u8"),
    TypeCode.ID6: (_FIXED, "<u4"),
    TypeCode.COMMIT_HASH: (_FIXED, "<u8"),
    TypeCode.PROPERTY_NULL: (_NOTHING, None),
}
_FIXED_DTYPES = {code: element for code, (layout, element) in _LAYOUTS.items() if layout == _FIXED}
_PREFIXED_ELEMENTS = {code: element for code, (layout, element) in _LAYOUTS.items() if layout == _PREFIXED}
_U32 = struct.Struct("<I")
_ENTITY = struct.Struct("<BQ")
_FIRST_ENTITY = struct.Struct("<IBQ")


@dataclass(frozen=True)
class Column:
    """One result column of one batch.

    ``type`` and ``kind`` are wire codes (``TypeCode``, ``Kind`` or plain ints). ``values`` by kind:

    - VECTOR: a sequence of R values. Fixed-width types take a numpy array (or anything
      ``numpy.asarray`` accepts); STRING takes ``str`` (sent as UTF-8) or ``bytes``; EMBEDDING
      a sequence of floats or a float32 array; ID_LIST a sequence of unsigned ints; ENTITY_LIST a
      sequence of ``(is_edge, id)`` pairs (``is_edge`` a bool or a byte value).
    - OPTIONAL_VECTOR: the same with ``None`` for a null row; a numpy masked array also works for
      the numeric types (masked = null).
    - CONSTANT: the single value (ignored for PROPERTY_NULL).
    - OPTIONAL_CONST: the single value, or ``None`` for null.
    """

    name: str | bytes
    type: int
    kind: int
    values: Any = None


def value_layout(type_code: int) -> tuple[str, str | None]:
    """How the values of a wire type are written: "fixed" (the numpy dtype of one value),
    "length-prefixed" (the numpy dtype of its items, None for UTF-8 text), "entities" or "nothing"."""
    return _LAYOUTS[type_code]


def schema_payload(columns: Sequence[Column]) -> bytes:
    """The SCHEMA payload: column count, then per column its 9-byte header and its name.

    Codes are written as given, so schemas with unsupported codes can be built for tests.
    """
    parts = [_U32.pack(len(columns))]
    for column in columns:
        name = _as_bytes(column.name)
        parts.append(struct.pack("<IIB", len(name), column.type, column.kind))
        parts.append(name)
    return b"".join(parts)


def batch_stream(columns: Sequence[Column]) -> bytes:
    """The whole byte stream of one batch, before it is cut into packets."""
    return _encode_batch(columns).stream


def data_payloads(columns: Sequence[Column], max_payload: int = MAX_PAYLOAD) -> list[bytes]:
    """The DATA payloads of one batch as an output buffer of ``max_payload`` bytes cuts them."""
    return [bytes(payload) for payload in cut_batch(columns, max_payload)]


def cut_batch(columns: Sequence[Column], max_payload: int = MAX_PAYLOAD) -> list[memoryview]:
    """Like ``data_payloads`` but returns views into one stream buffer, avoiding copies."""
    return _encode_batch(columns).cut(max_payload)


class _Stream:
    """A batch stream being built: its pieces and the places of its fixed-length items.

    Fixed-length items are kept as runs ``(start, width, count)``: ``count`` back-to-back items of
    ``width`` bytes starting at byte ``start``; the bytes between runs are variable-length data.
    """

    def __init__(self) -> None:
        self._pieces: list = []
        self._size = 0
        self._starts: list[int] = []
        self._widths: list[int] = []
        self._counts: list[int] = []
        self.stream = b""

    def fixed(self, data, width: int | None = None) -> None:
        """Appends one fixed-length item, or a run of items of ``width`` bytes each."""
        data = _byte_view(data)
        if data.nbytes == 0:
            return
        width = width or data.nbytes
        self._add_runs([self._size], width, data.nbytes // width)
        self._append(data)

    def var(self, data) -> None:
        """Appends bytes that may be cut anywhere."""
        self._append(_byte_view(data))

    def length_prefixed(self, blobs: list[bytes]) -> None:
        """Appends per row a fixed 4-byte length and then the row's bytes (cuttable)."""
        if not blobs:
            return
        lengths = np.fromiter(map(len, blobs), dtype=np.int64, count=len(blobs))
        before = np.concatenate(([0], np.cumsum(lengths)[:-1]))
        starts = self._size + 4 * np.arange(len(blobs), dtype=np.int64) + before
        self._add_runs(starts.tolist(), 4, 1)
        pack = _U32.pack
        self._append(memoryview(b"".join([part for blob in blobs for part in (pack(len(blob)), blob)])))

    def finish(self) -> "_Stream":
        self.stream = b"".join(self._pieces)
        self._pieces = []
        return self

    def cut(self, max_payload: int) -> list[memoryview]:
        """Cuts the finished stream into payloads of at most ``max_payload`` bytes."""
        starts = np.asarray(self._starts, dtype=np.int64)
        widths = np.asarray(self._widths, dtype=np.int64)
        ends = starts + widths * np.asarray(self._counts, dtype=np.int64)
        largest = int(widths.max()) if len(widths) else 0
        if max_payload <= largest:
            raise ValueError(
                f"max_payload {max_payload} must exceed the largest fixed-length item ({largest} bytes)")
        view = memoryview(self.stream)
        payloads = []
        start = 0
        while start < len(view):
            end = start + max_payload
            if end < len(view):
                end = _move_before_fixed_item(end, starts, widths, ends)
            payloads.append(view[start:end])
            start = end
        return payloads

    def _add_runs(self, starts: list[int], width: int, count: int) -> None:
        self._starts.extend(starts)
        self._widths.extend([width] * len(starts))
        self._counts.extend([count] * len(starts))

    def _append(self, view: memoryview) -> None:
        self._pieces.append(view)
        self._size += view.nbytes


def _move_before_fixed_item(end: int, starts, widths, ends) -> int:
    """Moves a packet end that falls inside a fixed-length item back to that item's start."""
    run = int(np.searchsorted(starts, end, side="right")) - 1
    if run >= 0 and end < ends[run]:
        end -= int((end - starts[run]) % widths[run])
    return end


def _encode_batch(columns: Sequence[Column]) -> _Stream:
    out = _Stream()
    for column in columns:
        encode = _ENCODERS.get(column.kind)
        if encode is None:
            raise ValueError(f"column {column.name!r}: unsupported kind {column.kind}")
        if column.kind not in KINDS.get(column.type, ()):
            raise _unsupported(column)
        encode(out, column)
    return out.finish()


def _layout(column: Column) -> str:
    return _LAYOUTS[column.type][0]


def _encode_vector(out: _Stream, column: Column) -> None:
    values = column.values
    layout = _layout(column)
    if layout == _FIXED:
        array = np.ascontiguousarray(np.asarray(values, dtype=_FIXED_DTYPES[column.type]))
        out.fixed(_U32.pack(len(array)))
        out.fixed(array, width=array.itemsize)
        return
    out.fixed(_U32.pack(len(values)))
    if layout == _ENTITIES:
        for entries in values:
            _encode_entity_list(out, entries)
    else:
        out.length_prefixed([_blob(column.type, value) for value in values])


def _encode_optional_vector(out: _Stream, column: Column) -> None:
    if _layout(column) == _FIXED:
        present, array = _nullable_array(column.values, _FIXED_DTYPES[column.type])
        out.fixed(_U32.pack(len(present)))
        out.var(_presence_bitmap(present))
        out.fixed(array, width=array.itemsize)
    else:
        values = list(column.values)
        out.fixed(_U32.pack(len(values)))
        out.var(_presence_bitmap(np.array([value is not None for value in values], dtype=bool)))
        # A null row's skipped 4-byte slot is written as zeros, the same bytes as an empty value.
        out.length_prefixed([b"" if value is None else _blob(column.type, value) for value in values])


def _encode_constant(out: _Stream, column: Column) -> None:
    layout = _layout(column)
    if layout == _FIXED:
        out.fixed(_scalar_bytes(column.type, column.values))
    elif layout == _PREFIXED:
        blob = _blob(column.type, column.values)
        out.fixed(_U32.pack(len(blob)))
        out.var(blob)


def _encode_optional_const(out: _Stream, column: Column) -> None:
    if column.values is None:
        out.fixed(b"\x00")
    elif _layout(column) == _FIXED:
        out.fixed(b"\x01" + _scalar_bytes(column.type, column.values))
    else:
        blob = _blob(column.type, column.values)
        out.fixed(b"\x01" + _U32.pack(len(blob)))
        out.var(blob)


_ENCODERS = {
    Kind.VECTOR: _encode_vector,
    Kind.OPTIONAL_VECTOR: _encode_optional_vector,
    Kind.CONSTANT: _encode_constant,
    Kind.OPTIONAL_CONST: _encode_optional_const,
}


def _encode_entity_list(out: _Stream, entries) -> None:
    # The count travels together with the first entry; the other entries are 9-byte items each.
    if len(entries) == 0:
        out.fixed(_U32.pack(0))
        return
    is_edge, entity_id = entries[0]
    out.fixed(_FIRST_ENTITY.pack(len(entries), int(is_edge), entity_id))
    rest = b"".join(_ENTITY.pack(int(edge), ident) for edge, ident in entries[1:])
    out.fixed(rest, width=_ENTITY.size)


def _nullable_array(values, dtype: str) -> tuple[np.ndarray, np.ndarray]:
    """Presence flags and the slot values (0 in null slots) of an optional numeric column."""
    if isinstance(values, np.ma.MaskedArray):
        present = ~np.ma.getmaskarray(values)
        array = values.filled(0)
    elif isinstance(values, np.ndarray):
        present = np.ones(len(values), dtype=bool)
        array = values
    else:
        present = np.array([value is not None for value in values], dtype=bool)
        array = [0 if value is None else value for value in values]
    return present, np.ascontiguousarray(np.asarray(array, dtype=dtype))


def _presence_bitmap(present: np.ndarray) -> bytes:
    """Bit r of the little-endian 64-bit words is 1 when row r has a value."""
    words = -(-len(present) // 64)
    bits = np.packbits(present, bitorder="little").tobytes()
    return bits.ljust(words * 8, b"\x00")


def _blob(type_code: int, value) -> bytes:
    element = _PREFIXED_ELEMENTS[type_code]
    if element is None:
        return _as_bytes(value)
    return np.asarray(value, dtype=element).tobytes()


def _scalar_bytes(type_code: int, value) -> bytes:
    return np.asarray(value).astype(_FIXED_DTYPES[type_code]).tobytes()


def _as_bytes(text: str | bytes) -> bytes:
    return text.encode() if isinstance(text, str) else bytes(text)


def _byte_view(data) -> memoryview:
    if isinstance(data, np.ndarray):
        return memoryview(np.ascontiguousarray(data).reshape(-1).view(np.uint8))
    return memoryview(data)


def _unsupported(column: Column) -> ValueError:
    return ValueError(
        f"column {column.name!r}: type {column.type} cannot be encoded with kind {column.kind}")

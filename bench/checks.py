"""Cheap checksums of decoded results, so that a reader that is fast but wrong can never win.

The checksum is taken of the form the native client's ``query`` returns (numpy arrays for plain
numeric columns, lists of ``str``, of ``int``/``None``, of float32 arrays or of entity lists
otherwise); Arrow tables and data frames are first brought into that form, outside the timing. The
checksum of a column covers its length, its element type, which rows are null and every value's
bytes, in row order (CRC-32 over the values laid end to end).
"""

import zlib

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc


def data_checksum(data: dict) -> dict[str, str]:
    """One checksum text per column name."""
    return {name: value_checksum(values) for name, values in data.items()}


def value_checksum(values) -> str:
    if isinstance(values, np.ndarray):
        return f"array {values.dtype.str} n={len(values)} crc={_crc(values)}"
    values = list(values)
    nulls = np.fromiter((value is None for value in values), bool, len(values))
    present = [value for value in values if value is not None]
    kinds = {type(value) for value in present}
    head = _list_head(nulls)
    if not kinds:
        return head
    if kinds == {str}:
        lengths = np.fromiter(map(len, present), np.int64, len(present))
        text = "".join(present).encode()
        return f"{head} str crc={_crc(text)}:{_crc(lengths)}"
    if kinds <= {int, bool}:
        return f"{head} int crc={_crc(np.array(present, dtype=np.int64))}"
    if kinds <= {float}:
        return f"{head} float crc={_crc(np.array(present, dtype=np.float64))}"
    if kinds == {np.ndarray}:
        dtypes = ",".join(sorted({array.dtype.str for array in present}))
        return _arrays(head, dtypes, np.fromiter(map(len, present), np.int64, len(present)), np.concatenate(present))
    if kinds == {list}:
        return f"{head} {_entity_lists_checksum(present)}"
    return f"{head} unknown element types {sorted(kind.__name__ for kind in kinds)}"


def _arrays(head: str, dtypes: str, lengths: np.ndarray, values: np.ndarray) -> str:
    return f"{head} arrays {dtypes} crc={_crc(np.asarray(lengths, np.int64))}:{_crc(values)}"


def _list_head(nulls: np.ndarray) -> str:
    return f"list n={len(nulls)} nulls={int(nulls.sum())}:{_crc(nulls)}"


def _crc(data) -> str:
    return f"{zlib.crc32(np.ascontiguousarray(data) if isinstance(data, np.ndarray) else data):08x}"


def entity_column_checksum(lengths: np.ndarray, is_edge: np.ndarray, ids: np.ndarray) -> str:
    """Checksum of a column of entity lists without nulls, given as row lengths and their entries
    laid end to end; the same text ``value_checksum`` gives for the lists themselves."""
    return f"{_list_head(np.zeros(len(lengths), bool))} {_entities(lengths, is_edge, ids)}"


def _entities(lengths, is_edge, ids) -> str:
    return (f"entities crc={_crc(np.asarray(lengths, np.int64))}:{_crc(np.asarray(is_edge, bool))}"
            f":{_crc(np.asarray(ids, np.uint64))}")


def _entity_lists_checksum(rows: list) -> str:
    entries = [entry for row in rows for entry in row]
    return _entities(np.fromiter(map(len, rows), np.int64, len(rows)),
                     np.array([entry["type"] == "edge" for entry in entries], bool),
                     np.array([entry["id"] for entry in entries], np.uint64))


def arrow_checksum(table) -> dict[str, str]:
    """One checksum text per column of a ``pyarrow.Table`` or ``RecordBatch``: the text
    ``value_checksum`` gives for the column in the form ``query`` returns it (numpy for non-null
    numbers, lists otherwise), computed from the Arrow buffers without a Python object per value."""
    return {name: arrow_value_checksum(table.column(name)) for name in table.column_names}


def arrow_value_checksum(column) -> str:
    array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    if pa.types.is_string_view(array.type):  # polars' texts; pyarrow filters no views
        array = array.cast(pa.large_string())
    kind = array.type
    numeric = pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)
    if numeric and not array.null_count:
        values = array.to_numpy(zero_copy_only=False)
        # query gives a bool column's stored byte
        return value_checksum(values.astype(np.uint8) if pa.types.is_boolean(kind) else values)
    head = _list_head(array.is_null().to_numpy(zero_copy_only=False))
    present = pc.drop_null(array)
    if len(present) == 0:
        return head
    if numeric:
        values = present.to_numpy(zero_copy_only=False)
        if pa.types.is_floating(kind):
            return f"{head} float crc={_crc(values.astype(np.float64))}"
        return f"{head} int crc={_crc(values.astype(np.int64))}"
    if _is_list(kind):
        lengths = pc.list_value_length(present).to_numpy()
        values = present.flatten()
        if pa.types.is_struct(values.type):
            entry_type, entry_id = values.flatten()
            return f"{head} {_entities(lengths, pc.equal(entry_type, 'edge').to_numpy(zero_copy_only=False), entry_id.to_numpy())}"
        return _arrays(head, np.dtype(values.type.to_pandas_dtype()).str, lengths, values.to_numpy())
    return _text_checksum(head, present)


def _is_list(kind) -> bool:
    return (pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)
            or pa.types.is_list_view(kind) or pa.types.is_large_list_view(kind))


def _text_checksum(head: str, present) -> str:
    """Texts: their UTF-8 bytes laid end to end and their lengths in characters."""
    texts = present.cast(pa.large_string())
    offsets = np.frombuffer(texts.buffers()[1], np.int64)[texts.offset:texts.offset + len(texts) + 1]
    data = texts.buffers()[2]
    joined = memoryview(data)[offsets[0]:offsets[-1]] if data is not None else b""
    return f"{head} str crc={_crc(joined)}:{_crc(pc.utf8_length(texts).to_numpy().astype(np.int64))}"


def frame_checksum(frame, schema: pa.Schema) -> dict[str, str]:
    """One checksum text per column of a pandas or polars data frame.

    A pandas frame is read back with the Arrow ``schema`` of the shape: its object columns lose the
    types of their values (identifiers above 2**63), and pyarrow's own conversion turns nullable
    integers into floats with NaN.
    """
    if hasattr(frame, "to_arrow"):
        return arrow_checksum(frame.to_arrow())
    return arrow_checksum(pa.Table.from_pandas(frame, schema=schema, preserve_index=False))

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
        crc = 0
        for array in present:
            crc = zlib.crc32(b"%s %d" % (array.dtype.str.encode(), len(array)), crc)
            crc = zlib.crc32(np.ascontiguousarray(array), crc)
        return f"{head} arrays crc={crc:08x}"
    if kinds == {list}:
        return f"{head} {_entity_lists_checksum(present)}"
    return f"{head} unknown element types {sorted(kind.__name__ for kind in kinds)}"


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
    """One checksum text per column of a ``pyarrow.Table`` or ``RecordBatch``."""
    return {name: value_checksum(query_form(table.column(name))) for name in table.column_names}


def frame_checksum(frame, schema: pa.Schema) -> dict[str, str]:
    """One checksum text per column of a pandas or polars data frame.

    A pandas frame is read back with the Arrow ``schema`` of the shape: its object columns lose the
    types of their values (identifiers above 2**63), and pyarrow's own conversion turns nullable
    integers into floats with NaN.
    """
    if hasattr(frame, "to_arrow"):
        return arrow_checksum(frame.to_arrow())
    return arrow_checksum(pa.Table.from_pandas(frame, schema=schema, preserve_index=False))


def query_form(column):
    """An Arrow column as ``query`` returns it: numpy for non-null numbers, lists otherwise."""
    array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    kind = array.type
    if _is_list(kind) and pa.types.is_floating(kind.value_type):
        return _embedding_rows(array)
    if array.null_count or not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
        return array.to_pylist()
    if pa.types.is_boolean(kind):
        return array.to_numpy(zero_copy_only=False).astype(np.uint8)  # query gives the stored byte
    return array.to_numpy()


def _is_list(kind) -> bool:
    return (pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)
            or pa.types.is_list_view(kind) or pa.types.is_large_list_view(kind))


def _embedding_rows(array) -> list:
    lengths = pc.list_value_length(array).fill_null(0).to_numpy()
    flat = array.flatten().to_numpy()
    rows = np.split(flat, np.cumsum(lengths)[:-1]) if len(array) else []
    if array.null_count:
        valid = array.is_valid().to_numpy(zero_copy_only=False)
        rows = [row if present else None for row, present in zip(rows, valid)]
    return rows

"""Cheap checksums of decoded results, so that a reader that is fast but wrong can never win.

Every reader returns its columns in the form the native client does (numpy arrays for plain
numeric columns, lists of ``str``, of ``int``/``None`` or of float32 arrays otherwise); the
checksum of a column covers its length, its element type, which rows are null and every value's
bytes, in row order (CRC-32 over the values laid end to end).
"""

import zlib

import numpy as np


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
    head = f"list n={len(values)} nulls={int(nulls.sum())}:{_crc(nulls)}"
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
    return f"{head} unknown element types {sorted(kind.__name__ for kind in kinds)}"


def _crc(data) -> str:
    return f"{zlib.crc32(np.ascontiguousarray(data) if isinstance(data, np.ndarray) else data):08x}"

"""The long, unsigned long and double columns reach numpy without a copy, and are freed once."""

import ctypes
import gc

import numpy as np
import pytest

from korvelproto.testing import Column, Kind, TypeCode, result_response

ROWS = 4 << 20
SIZE = ROWS * 8  # bytes of one column's values
SLACK = SIZE // 16


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use() -> int:
    """Bytes the C heap has handed out and not taken back (mmapped chunks included)."""
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def data_address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]


@pytest.mark.parametrize("type_code, dtype", [
    (TypeCode.LONG, np.int64), (TypeCode.UNSIGNED_LONG, np.uint64), (TypeCode.DOUBLE, np.float64)])
def test_values_are_handed_over_without_a_copy_and_freed_once(server, client, type_code, dtype):
    values = np.arange(ROWS).astype(dtype)
    server.set_default(result_response([[Column("v", type_code, Kind.VECTOR, values)]]))
    before = heap_in_use()

    array = client.query("q")["data"]["v"]
    with_array = heap_in_use()
    assert array.dtype == dtype and np.array_equal(array, values)
    # numpy views the storage that nanobind's array object exports; it owns no copy of its own.
    owner = array.base
    assert not array.flags.owndata
    assert type(owner) is memoryview and type(owner.obj).__name__ == "nb_ndarray"
    assert data_address(np.frombuffer(owner, dtype=dtype)) == data_address(array)
    # Grown by the decoder's column (kept by the client) and the array's storage: the result
    # column's values moved into the array instead of being copied.
    assert with_array - before < 2 * SIZE + SLACK

    del array, owner
    freed = with_array - heap_in_use()
    # Releasing the array freed its storage, exactly once.
    assert abs(freed - SIZE) < SLACK

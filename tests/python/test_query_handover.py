"""The long, unsigned long and double columns reach numpy without a copy; released storage is reused."""

import ctypes
import gc

import numpy as np
import pytest

from _korvelproto import KorvelProtoClient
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
    # The released storage stays with the client for its next large result instead of being freed.
    assert abs(with_array - heap_in_use()) < SLACK


def test_released_storage_is_reused_and_never_shared(server, client):
    first_values, second_values = np.arange(ROWS), np.arange(ROWS)[::-1].copy()
    server.set_default(result_response([[Column("v", TypeCode.LONG, Kind.VECTOR, first_values)]]))
    first = client.query("q")["data"]["v"]
    address = data_address(first)
    del first

    server.set_default(result_response([[Column("v", TypeCode.LONG, Kind.VECTOR, second_values)]]))
    second = client.query("q")["data"]["v"]
    assert data_address(second) == address and np.array_equal(second, second_values)
    # While an array lives, its storage is its own: the next result is written elsewhere.
    server.set_default(result_response([[Column("v", TypeCode.LONG, Kind.VECTOR, first_values)]]))
    third = client.query("q")["data"]["v"]
    assert data_address(third) != address
    assert np.array_equal(third, first_values) and np.array_equal(second, second_values)


def test_spare_storage_is_freed_with_the_client(server):
    server.set_default(result_response([[Column("v", TypeCode.DOUBLE, Kind.VECTOR, np.ones(ROWS))]]))
    before = heap_in_use()
    client = KorvelProtoClient(server.host, server.port_text)
    client.connect()
    array = client.query("q")["data"]["v"]
    del client
    # The array outlives the client, and its storage is freed with it.
    assert array.sum() == ROWS
    del array
    assert heap_in_use() - before < SLACK

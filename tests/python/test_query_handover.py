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
def test_values_are_handed_over_without_a_copy_and_kept_on_release(server, client, type_code, dtype):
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
    address, with_first = data_address(first), heap_in_use()
    del first
    released = heap_in_use()

    server.set_default(result_response([[Column("v", TypeCode.LONG, Kind.VECTOR, second_values)]]))
    second = client.query("q")["data"]["v"]
    # The second result took the first one's storage: kept on release, and no new storage since.
    assert abs(with_first - released) < SLACK and abs(heap_in_use() - released) < SLACK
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


EMBEDDING_ROWS, WIDTH = 1200, 1536  # more floats than one embedding block holds


def embedding_response(seed: int):
    rows = list(np.random.default_rng(seed).standard_normal((EMBEDDING_ROWS, WIDTH), dtype=np.float32))
    return result_response([[Column("e", TypeCode.EMBEDDING, Kind.VECTOR, rows)]]), rows


def test_embedding_rows_are_their_own_and_outlive_later_queries(server, client):
    response, rows = embedding_response(1)
    server.set_default(response)
    first = client.query("q")["data"]["e"]
    server.set_default(embedding_response(2)[0])
    second = client.query("q")["data"]["e"]
    assert all(np.array_equal(got, want) for got, want in zip(first, rows))
    assert all(row.dtype == np.float32 and row.flags.writeable and row.shape == (WIDTH,) for row in first)
    first[0][:] = 7
    assert np.array_equal(first[1], rows[1]) and not np.array_equal(second[0], first[0])


def test_released_embedding_storage_is_reused(server, client):
    server.set_default(embedding_response(1)[0])
    response, rows = embedding_response(3)
    first = client.query("q")["data"]["e"]
    addresses, with_first = {data_address(row) for row in first}, heap_in_use()
    del first
    released = heap_in_use()
    server.set_default(response)
    second = client.query("q")["data"]["e"]
    assert abs(with_first - released) < SLACK and abs(heap_in_use() - released) < SLACK
    # Each block starts with a row, so the first row lies where a row of the first result did.
    assert data_address(second[0]) in addresses
    assert all(np.array_equal(got, want) for got, want in zip(second, rows))

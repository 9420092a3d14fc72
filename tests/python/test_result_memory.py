"""The memory a result may cost: max_result_bytes against results that make much more than they send,
rows that share one object, what a client keeps for reuse and gives back, and what a new client
reserves."""

import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import numpy as np
import pytest

import korvelproto
from korvelproto import ResultTooLargeError
from korvelproto.testing import Column, Kind, TypeCode, result_response

MIB = 1 << 20
ROWS = 100_000
LIMIT_MESSAGE = "The result needs more memory than max_result_bytes allows: at least "


def bools(rows: int = ROWS) -> Column:
    return Column("b", TypeCode.CUSTOM_BOOL, Kind.VECTOR, np.arange(rows, dtype=np.uint8) % 2)


@dataclass
class Amplifying:
    """A response of under a megabyte whose conversion makes several."""

    name: str
    batches: list


AMPLIFYING = [
    Amplifying("null constants beside boolean rows",
               [[Column("", TypeCode.PROPERTY_NULL, Kind.CONSTANT) for _ in range(20)] + [bools()]]),
    Amplifying("a long constant beside boolean rows", [[Column("c", TypeCode.LONG, Kind.CONSTANT, 7), bools()]]),
    Amplifying("empty embeddings", [[Column("e", TypeCode.EMBEDDING, Kind.VECTOR,
                                            [np.zeros(0, dtype=np.float32)] * ROWS)]]),
    Amplifying("value types", [[Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR, np.arange(ROWS, dtype=np.uint8) % 7)]]),
    Amplifying("entity lists", [[Column("l", TypeCode.ENTITY_LIST, Kind.VECTOR,
                                        [[(i % 2, 10**9 + i)] for i in range(ROWS // 4)])]]),
    Amplifying("short texts in batches", [[Column("s", TypeCode.STRING, Kind.VECTOR,
                                                  [f"t{i}" for i in range(ROWS // 4)])]] * 4),
]
SMALL = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1, 2, 3])]])


@pytest.mark.parametrize("case", AMPLIFYING, ids=[case.name for case in AMPLIFYING])
def test_a_result_over_the_limit_raises_closes_the_connection_and_the_next_query_runs(server, case):
    server.add_result("big", result_response(case.batches))
    server.add_result("small", SMALL)
    client = korvelproto.connect(server.host, server.port)
    unlimited = client.query("big")
    assert len(next(iter(unlimited["data"].values()))) == sum(len(np.asarray(batch[-1].values, dtype=object))
                                                              for batch in case.batches)
    client.max_result_bytes = 700_000
    with pytest.raises(ResultTooLargeError) as raised:
        client.query("big")
    assert str(raised.value).startswith(LIMIT_MESSAGE)
    assert str(raised.value).endswith(" bytes, limit 700000")
    assert isinstance(raised.value, korvelproto.KorvelError)
    assert not client.connected and client._native.reconnects_at_next_query()
    assert client.query("small")["data"]["x"].tolist() == [1, 2, 3]


def test_the_limit_counts_what_the_conversion_makes_not_only_the_bytes_received(server):
    # 20 null constants of 100,000 rows each make 16 MB of list slots out of 100 kB received.
    server.set_default(result_response(AMPLIFYING[0].batches))
    client = korvelproto.connect(server.host, server.port, max_result_bytes=4 * MIB)
    with pytest.raises(ResultTooLargeError):
        client.query("q")
    client.max_result_bytes = 32 * MIB
    assert client.query("q")["data"]["$0"] == [None] * ROWS


def test_a_stream_is_bounded_batch_by_batch_and_query_arrow_as_a_whole(server):
    batch = [Column("n", TypeCode.LONG, Kind.VECTOR, np.arange(ROWS, dtype=np.int64))]
    server.set_default(result_response([batch] * 8))
    client = korvelproto.connect(server.host, server.port, max_result_bytes=4 * MIB)
    with client.stream("q") as stream:
        assert sum(batch.num_rows for batch in stream) == 8 * ROWS
    with pytest.raises(ResultTooLargeError) as raised:
        client.query_arrow("q")
    assert str(raised.value).startswith(LIMIT_MESSAGE)
    assert client._native.reconnects_at_next_query()
    client.max_result_bytes = ROWS * 8 * 3
    with pytest.raises(ResultTooLargeError):
        client.stream("q")
    client.max_result_bytes = None
    assert client.query_arrow("q").num_rows == 8 * ROWS


def test_equal_rows_share_one_object(server):
    server.set_default(result_response([[
        Column("e", TypeCode.EMBEDDING, Kind.VECTOR, [np.zeros(0, dtype=np.float32), np.ones(2, dtype=np.float32),
                                                      np.zeros(0, dtype=np.float32)]),
        Column("t", TypeCode.VALUE_TYPE, Kind.VECTOR, [6, 0, 6]),
    ]]))
    client = korvelproto.connect(server.host, server.port)
    first, second = client.query("q")["data"], client.query("q")["data"]
    empty = first["e"][0]
    assert first["e"][2] is empty and empty.size == 0 and empty.dtype == np.float32
    assert not empty.flags.writeable
    assert first["e"][1].flags.writeable and first["e"][1].tolist() == [1.0, 1.0]
    assert first["t"] == ["Embedding", "Invalid", "Embedding"] and first["t"][0] is first["t"][2]
    assert second["e"][0] is not empty


@pytest.mark.parametrize("limit", [None, 1 << 40], ids=["no limit", "a limit not reached"])
def test_a_limit_not_reached_changes_no_value(server, limit):
    columns = [Column("s", TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["a", None, "ü" * 40]),
               Column("l", TypeCode.ENTITY_LIST, Kind.VECTOR, [[(0, 5), (1, 9)], [], [(1, 2)]]),
               Column("c", TypeCode.DOUBLE, Kind.CONSTANT, 1.5)]
    server.set_default(result_response([columns]))
    client = korvelproto.connect(server.host, server.port, max_result_bytes=limit)
    data = client.query("q")["data"]
    assert data["s"] == ["a", None, "ü" * 40]
    assert data["l"] == [[{"type": "node", "id": 5}, {"type": "edge", "id": 9}], [], [{"type": "edge", "id": 2}]]
    assert data["c"].tolist() == [1.5] * 3


def run_script(script: str) -> str:
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            env=dict(os.environ), check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_what_is_kept_for_reuse_stays_within_its_cap_and_is_given_back(server):
    numbers = [Column("n", TypeCode.LONG, Kind.VECTOR, np.arange(4 * ROWS, dtype=np.int64))]
    texts = [Column("s", TypeCode.STRING, Kind.VECTOR, [f"text number {i:020d}" for i in range(ROWS)])]
    server.add_result("numbers", result_response([numbers] * 4))
    server.add_result("texts", result_response([texts] * 2))
    client = korvelproto.connect(server.host, server.port, reuse_bytes=24 * MIB)
    assert client.reuse_bytes == 24 * MIB
    for query in ["numbers", "texts", "numbers", "numbers", "texts"]:
        client.query(query)
        assert 0 < client._native.held_for_reuse() <= 24 * MIB
    client.reuse_bytes = 4 * MIB
    assert client._native.held_for_reuse() <= 4 * MIB
    client.reuse_bytes = 64 * MIB
    client.query("numbers")
    assert client._native.held_for_reuse() > 4 * MIB
    client.release_memory()
    assert client._native.held_for_reuse() == 0
    client.query("texts")
    assert client._native.held_for_reuse() > 0
    client.close()
    assert client._native.held_for_reuse() == 0


def test_an_idle_client_gives_back_a_large_result_after_release_memory(server):
    # 128 MiB of numbers in 8 batches, then the resident size of the idle client, measured in a process
    # of its own.
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR,
                                                np.arange(2 * MIB, dtype=np.int64))]] * 8))
    out = run_script(f"""
        import korvelproto

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4096

        client = korvelproto.connect("127.0.0.1", {server.port}, reuse_bytes=32 * 2**20)
        client.query("warm up").clear()
        client.release_memory()
        before = resident()
        result = client.query("q")
        assert result["data"]["n"].size == 16 * 2**20
        del result
        print(client._native.held_for_reuse(), resident() - before, end=" ")
        client.release_memory()
        print(resident() - before)
    """)
    held, idle_growth, released_growth = map(int, out.split())
    assert held <= 32 * MIB
    assert idle_growth <= 32 * MIB + 16 * MIB
    assert released_growth < 16 * MIB


def test_a_hundred_clients_fit_in_three_gigabytes_of_address_space():
    out = run_script("""
        import resource
        import _korvelproto

        limit = 3 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        clients = [_korvelproto.KorvelProtoClient("127.0.0.1", "1") for _ in range(100)]
        print(len(clients))
    """)
    assert out == "100\n"

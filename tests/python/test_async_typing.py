"""A user's coroutine that uses korvelproto.aio as the README shows is clean under ``mypy --strict`` and
``pyright``, and the checkers see the types of what each call gives (the frames are not Any)."""

import pytest

from test_user_typing import mypy, pyright, write_script

ASYNC_SCRIPT = """
    import asyncio

    import pandas as pd
    import polars as pl
    import pyarrow as pa

    import korvelproto
    import korvelproto.aio
    import korvelproto.demo

    PEOPLE = "MATCH (p:Person) RETURN p.name AS name, p.score AS score"

    async def read(client: korvelproto.aio.AsyncClient) -> int:
        result: korvelproto.QueryResult = await client.query(PEOPLE, {"n": 1})
        frame: pd.DataFrame = await client.query_df(PEOPLE)
        people: pl.DataFrame = await client.query_polars(PEOPLE)
        table: pa.Table = await client.query_arrow(PEOPLE)
        rows = 0
        async with client.stream(PEOPLE) as stream:
            schema: pa.Schema = stream.schema
            async for batch in stream:
                rows += batch.num_rows
            rest: pa.Table = await stream.read_all()
            time: float | None = stream.time
            print(schema.names, rest.num_rows, time)
        print(result["time"], frame.shape, people.height, table.num_rows)
        return rows

    async def main(host: str, port: int) -> None:
        async with korvelproto.aio.connect(host, port, graph="social", timeout=30) as client:
            client.commit = "ab12"
            client.commit = None
            client.timeout = None
            graph: str = client.graph
            print(graph, client.connected, client.settings, await read(client))
        again = korvelproto.aio.AsyncClient.from_settings(client.settings)
        connected: korvelproto.aio.AsyncClient = await again.connect()
        try:
            await asyncio.wait_for(connected.query(PEOPLE), timeout=10)
        except korvelproto.QueryError as error:
            print(error.status)
        finally:
            connected.cancel()
            await connected.close()
        other = await korvelproto.aio.connect(host, port)
        await other.close()

    with korvelproto.demo.server() as (host, port):
        asyncio.run(main(host, port))
"""

MISTAKEN_SCRIPT = """
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    import korvelproto.aio

    async def mistaken(client: korvelproto.aio.AsyncClient) -> None:
        frame: pl.DataFrame = await client.query_df("q")
        table: pd.DataFrame = await client.query_arrow("q")
        polars_frame: pa.Table = await client.query_polars("q")
        graph: int = client.graph
        print(frame, table, polars_frame, graph)
"""
MISTAKES = 4


@pytest.fixture
def script(tmp_path):
    return write_script(tmp_path, ASYNC_SCRIPT)


@pytest.fixture
def mistaken_script(tmp_path):
    return write_script(tmp_path, MISTAKEN_SCRIPT)


def test_mypy_strict_is_clean_on_an_asynchronous_script(script):
    pytest.importorskip("mypy")
    done = mypy(script)
    assert done.returncode == 0, done.stdout + done.stderr


def test_pyright_is_clean_on_an_asynchronous_script(script):
    pytest.importorskip("pyright")
    done = pyright(script)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout


def test_mypy_strict_finds_each_mistaken_type(mistaken_script):
    pytest.importorskip("mypy")
    done = mypy(mistaken_script)
    assert done.stdout.count("[assignment]") == MISTAKES, done.stdout


def test_pyright_finds_each_mistaken_type(mistaken_script):
    pytest.importorskip("pyright")
    done = pyright(mistaken_script)
    assert done.stdout.count("is not assignable to declared type") == MISTAKES, done.stdout

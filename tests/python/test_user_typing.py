"""A user's script that uses the README's API is clean under ``mypy --strict`` and ``pyright``.

The checkers find the package as the tests import it: an installed wheel through the interpreter's
site-packages (its ``py.typed`` and the stubs of ``_korvelproto``), or the development build
through the search path. Errors inside the package itself are not reported, as for any installed
library; the script's own lines must type-check, including the result's ``TypedDict``.
"""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import _korvelproto
import korvelproto

USER_SCRIPT = """
    import asyncio

    import dask.dataframe as dd
    import numpy as np
    import numpy.typing as npt
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    import ray.data

    import korvelproto
    import korvelproto.aio
    import korvelproto.dask
    import korvelproto.demo
    import korvelproto.otel
    import korvelproto.ray
    from korvelproto.testing import Status

    PEOPLE = "MATCH (p:Person) RETURN p.name AS name, p.score AS score"

    def frames(client: korvelproto.Client) -> int:
        frame: pd.DataFrame = client.query_df(PEOPLE)
        scores: pd.Series = frame["score"]
        print(frame.shape[0], scores.dtype, frame.attrs["time"])
        people: pl.DataFrame = client.query_polars(PEOPLE)
        print(people.height, people.columns, people["name"].to_list())
        table: pa.Table = client.query_arrow(PEOPLE)
        print(table.num_rows, table.schema.names, table.column("name").to_pylist())
        rows = 0
        with client.stream(PEOPLE) as stream:
            schema: pa.Schema = stream.schema
            print(schema.names)
            for batch in stream:
                rows += batch.num_rows
            print(stream.read_all().num_rows)
        converted: pd.DataFrame = korvelproto.to_pandas(client.query(PEOPLE))
        print(converted, korvelproto.to_polars(client.query(PEOPLE)).height)
        return rows

    def ages(client: korvelproto.Client) -> npt.NDArray[np.int64]:
        result: korvelproto.QueryResult = client.query("MATCH (p:Person) RETURN p.age AS age")
        values = result["data"]["age"]
        assert isinstance(values, np.ndarray)
        kind: str = result["dtypes"]["age"]
        time: float = result["time"]
        print(kind, time)
        return values.astype(np.int64)

    def pooled(host: str, port: int) -> int:
        with korvelproto.Pool(host, port, graph="social", max_size=2) as pool, pool.client() as client:
            frame: pd.DataFrame = client.query_df(PEOPLE)
            stats: korvelproto.PoolStats = pool.stats()
            print(frame.shape, stats.in_use, stats.longest_wait, pool.settings.graph)
        try:
            with korvelproto.Pool(korvelproto.ConnectionSettings(host, port), timeout=0.5) as spare, \
                    spare.client() as other:
                print(other.graph)
        except korvelproto.PoolTimeoutError as error:
            timed_out: TimeoutError = error
            print(timed_out)
        return stats.made

    async def pooled_async(host: str, port: int) -> int:
        async with korvelproto.aio.AsyncPool(host, port, max_size=2, max_lifetime=None) as pool:
            async with pool.client() as client:
                result = await client.query(PEOPLE)
            table: pa.Table = await client.query_arrow(PEOPLE)
            print(table.num_rows, pool.stats().waiting)
        return len(result["data"]["name"])

    def clusters(settings: korvelproto.ConnectionSettings) -> None:
        parts = korvelproto.Partitions.modulo("MATCH (p) WHERE id(p) % $partitions = $partition RETURN id(p)", 8)
        dataset: ray.data.Dataset = korvelproto.ray.read_cypher(settings, parts, override_num_blocks=4)
        rows: int = dataset.count()
        frame: dd.DataFrame = korvelproto.dask.read_cypher(settings.replace(commit="ab12"), parts)
        print(rows, frame, korvelproto.dask.read_cypher(settings, parts, consistent=False))

    def parts(settings: korvelproto.ConnectionSettings) -> int:
        partitions = korvelproto.Partitions.modulo(
            "MATCH (p:Person) WHERE id(p) % $partitions = $partition RETURN p.name AS name", 4)
        table: pa.Table = korvelproto.read_arrow(settings, partitions, connections=2, consistent=False)
        rows = 0
        with korvelproto.stream_partitions(settings, partitions, consistent=False) as stream:
            for item in stream:
                part: korvelproto.Partition = item.partition
                batch: pa.RecordBatch = item.batch
                rows += batch.num_rows + part.index
        with korvelproto.PartitionedRead(settings.replace(commit="ab12"), partitions) as read:
            read.cancel()
            time: float | None = read.time
            print(read.read_all().num_rows, time)
        return table.num_rows + rows

    def main() -> None:
        with korvelproto.demo.server() as (host, port):
            print(pooled(host, port), asyncio.run(pooled_async(host, port)))
        with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port, graph="g") as client:
            print(frames(client), parts(client.settings))
            client.commit = "ab12"
            client.change = None
            print(client.graph, client.commit, client.change, client.connected, client.host, client.port)
            frame = client.query_df("MATCH (p:Person) RETURN p.score AS score")
            print(frame, client.query_arrow("RETURN 1"), client.query_polars("RETURN 1"))
            with client.stream("MATCH (p:Person) RETURN p.name AS name") as stream:
                for batch in stream:
                    print(batch.num_rows, stream.time)
            try:
                ages(client)
            except korvelproto.QueryError as error:
                print(error.status, error.code, error.server_message, Status.PARSE_ERROR.value)
            except (korvelproto.InvalidSettingError, korvelproto.InternalError) as error:
                checked: korvelproto.KorvelError = error
                print(checked, korvelproto.FatalError, korvelproto.STATUS_CODES["OK"])
            except korvelproto.KorvelError as error:
                print(str(error))
            table = korvelproto.to_arrow(client.query("RETURN 1"))
            print(table, korvelproto.__version__)
            observe(client)

    def observe(client: korvelproto.Client) -> None:
        def report(progress: korvelproto.Progress) -> None:
            print(progress.rows, progress.bytes, progress.batches, progress.seconds, progress.done)

        def hook(event: korvelproto.QueryEvent) -> None:
            rows: int = event.rows
            error: BaseException | None = event.exception
            print(event.stage, event.query_id, event.call, event.graph, event.text_length, rows, error)

        handle: korvelproto.QueryHookHandle = korvelproto.add_query_hook(hook)
        korvelproto.otel.instrument(include_query_text=False)
        try:
            print(client.query(PEOPLE, progress=report)["time"], client.query_df(PEOPLE, progress=True).shape)
            print(client.query_arrow(PEOPLE, progress=korvelproto.ProgressBar(leave=False)).num_rows)
            with client.stream(PEOPLE, progress=report) as stream:
                print(stream.rows_read, stream.batches_read)
        finally:
            korvelproto.otel.uninstrument()
            handle.remove()
        labels: list[tuple[str, str]] = korvelproto.describe(client)
        print(labels, repr(client))

    main()
"""


def package_paths() -> list[str]:
    """Folders a checker must search: none for an installed package, else those of the build."""
    site = sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]
    folders = {os.path.dirname(os.path.dirname(korvelproto.__file__)), os.path.dirname(_korvelproto.__file__)}
    return sorted(folder for folder in folders if folder not in site)


# A script that mistakes one frame for another: the checkers must say so, which they can only
# when the frames are typed (not Any).
MISTAKEN_SCRIPT = """
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    import korvelproto
    import korvelproto.dask
    import korvelproto.ray

    def mistaken(client: korvelproto.Client) -> None:
        frame: pl.DataFrame = client.query_df("q")
        table: pd.DataFrame = client.query_arrow("q")
        batches: list[pd.DataFrame] = list(client.stream("q"))
        polars_frame: pa.Table = client.query_polars("q")
        print(frame, table, batches, polars_frame)

    def mistaken_clusters(settings: korvelproto.ConnectionSettings, parts: korvelproto.Partitions) -> None:
        pandas_frame: pd.DataFrame = korvelproto.dask.read_cypher(settings, parts)
        arrow_table: pa.Table = korvelproto.ray.read_cypher(settings, parts)
        print(pandas_frame, arrow_table)
"""
MISTAKES = 6


def write_script(folder: Path, source: str) -> Path:
    script = folder / "user_script.py"
    script.write_text(textwrap.dedent(source), encoding="utf-8")
    return script


@pytest.fixture
def user_script(tmp_path: Path) -> Path:
    return write_script(tmp_path, USER_SCRIPT)


@pytest.fixture
def mistaken_script(tmp_path: Path) -> Path:
    return write_script(tmp_path, MISTAKEN_SCRIPT)


def mypy(script: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, MYPYPATH=os.pathsep.join(package_paths()))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--python-executable", sys.executable, "--cache-dir", str(script.parent / "cache"),
         str(script)], capture_output=True, text=True, env=env, cwd=script.parent)


def pyright(script: Path) -> subprocess.CompletedProcess:
    config = {"extraPaths": package_paths(), "pythonVersion": "%d.%d" % sys.version_info[:2],
              "typeCheckingMode": "strict", "reportMissingTypeStubs": False}
    (script.parent / "pyrightconfig.json").write_text(json.dumps(config))
    return subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(script)],
        capture_output=True, text=True, cwd=script.parent, timeout=300,
        env=dict(os.environ, PYRIGHT_PYTHON_GLOBAL_NODE="0"))


def test_mypy_strict_is_clean_on_a_user_script(user_script):
    pytest.importorskip("mypy")
    done = mypy(user_script)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found")


def test_pyright_is_clean_on_a_user_script(user_script):
    pytest.importorskip("pyright")
    done = pyright(user_script)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout


def test_mypy_strict_finds_each_frame_mistaken_for_another(mistaken_script):
    pytest.importorskip("mypy")
    done = mypy(mistaken_script)
    assert done.stdout.count("[assignment]") + done.stdout.count("[arg-type]") == MISTAKES, done.stdout


def test_pyright_finds_each_frame_mistaken_for_another(mistaken_script):
    pytest.importorskip("pyright")
    done = pyright(mistaken_script)
    assert done.stdout.count("is not assignable to declared type") == MISTAKES, done.stdout

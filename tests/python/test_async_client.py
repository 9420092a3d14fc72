"""korvelproto.aio's calls against the reference server, on asyncio's loop and uvloop's: the same answers
as the blocking client, a loop that keeps running while the server stalls, calls of many tasks in turn,
errors of the same classes, the blocking client's settings."""

import asyncio
import threading

import pandas as pd
import pytest
import pytest_asyncio

import korvelproto
import korvelproto.aio
from async_responses import RESPONSE, ROWS, own_rows
from expected_values import assert_same
from korvelproto.testing import ReferenceServer, TestCertificates, error_response, protocol_error_response

pytestmark = pytest.mark.asyncio


@pytest.fixture
def blocking(server):
    with korvelproto.connect(server.host, server.port) as client:
        yield client


@pytest_asyncio.fixture
async def aclient(server):
    async with korvelproto.aio.connect(server.host, server.port) as client:
        yield client


def read_stream(stream):
    return [batch.to_pylist() for batch in stream]


async def read_async_stream(stream):
    async with stream:
        return [batch.to_pylist() async for batch in stream]


async def test_every_call_answers_as_the_blocking_client_does(server, blocking, aclient):
    server.set_default(RESPONSE)
    assert_same(await aclient.query("q"), blocking.query("q"))
    assert (await aclient.query_arrow("q")).equals(blocking.query_arrow("q"))
    pd.testing.assert_frame_equal(await aclient.query_df("q"), blocking.query_df("q"))
    assert (await aclient.query_polars("q")).equals(blocking.query_polars("q"))
    assert await read_async_stream(aclient.stream("q")) == read_stream(blocking.stream("q"))
    async with aclient.stream("q") as stream:
        first = await stream.__anext__()
        rest = await stream.read_all()
        assert stream.schema == blocking.stream("q").schema and stream.time == 0.5
    assert first.to_pylist() + rest.to_pylist() == blocking.query_arrow("q").to_pylist()
    assert (await aclient.query("q"))["data"]["n"].tolist() == ROWS


async def test_parameters_are_bound_as_the_blocking_client_binds_them(server, aclient):
    server.set_default(RESPONSE)
    await aclient.query("RETURN $n, $name", {"n": 7, "name": "it's"})
    async with aclient.stream("RETURN $n", {"n": [1, 2]}) as stream:
        await stream.read_all()
    assert [request.split(b"\r\n\r\n", 1)[1] for request in server.requests()] == [
        b"RETURN 7, 'it\\'s'", b"RETURN [1, 2]"]


async def test_the_loop_keeps_running_while_the_server_stalls(server, aclient):
    server.set_default(RESPONSE, stall_after=100)
    query = asyncio.ensure_future(aclient.query("q"))
    ticks = 0
    while ticks < 20:  # a ticker advancing while the query waits for the stalled server
        await asyncio.sleep(0.001)
        ticks += 1
        assert not query.done()
    server.release()
    assert (await query)["data"]["n"].tolist() == ROWS


async def test_calls_of_many_tasks_run_in_turn_each_with_its_own_rows(server, aclient):
    server.add_results({f"q{i}": own_rows(10 * i) for i in range(16)})
    results = await asyncio.gather(*(aclient.query(f"q{i}") for i in range(16)))
    assert [result["data"]["n"].tolist() for result in results] == [[10 * i, 10 * i + 1] for i in range(16)]
    assert [request.split(b"\r\n\r\n", 1)[1] for request in server.requests()] == [f"q{i}".encode()
                                                                                   for i in range(16)]


async def test_each_client_runs_its_calls_on_a_thread_of_its_own(server):
    server.set_default(own_rows(1))
    threads = {}

    def provider(name):
        def token():
            threads.setdefault(name, threading.current_thread())
            return "t"
        return token

    first = korvelproto.aio.AsyncClient(server.host, server.port, token_provider=provider("first"))
    second = korvelproto.aio.AsyncClient(server.host, server.port, token_provider=provider("second"))
    async with await first.connect(), await second.connect():
        await asyncio.gather(first.query("q"), second.query("q"))
    assert len({threads["first"], threads["second"], threading.current_thread()}) == 3
    assert not threads["first"].is_alive() and not threads["second"].is_alive()


ERRORS = [
    ("rejected", dict(response=error_response(2, "boom")), korvelproto.QueryError),
    ("unreadable", dict(response=protocol_error_response("bad")), korvelproto.ProtocolError),
    ("cut", dict(response=RESPONSE, close_after=300), korvelproto.KorvelConnectionError),
    ("too large", dict(response=RESPONSE, max_result_bytes=1), korvelproto.ResultTooLargeError),
]


@pytest.mark.parametrize("response, error", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
@pytest.mark.parametrize("call", ["query", "query_arrow", "query_df", "query_polars", "stream"])
async def test_errors_keep_their_classes_and_texts(server, blocking, aclient, response, error, call):
    response = dict(response)
    limit = response.pop("max_result_bytes", None)
    aclient.max_result_bytes = blocking.max_result_bytes = limit
    server.set_default(**response)
    with pytest.raises(error) as expected:
        read_stream(blocking.stream("q")) if call == "stream" else getattr(blocking, call)("q")
    with pytest.raises(error) as raised:
        await (read_async_stream(aclient.stream("q")) if call == "stream" else getattr(aclient, call)("q"))
    assert type(raised.value) is type(expected.value) and str(raised.value) == str(expected.value)
    server.set_default(own_rows(5))
    aclient.max_result_bytes = None
    assert (await aclient.query("q"))["data"]["n"].tolist() == [5, 6]


async def test_refused_arguments_raise_before_anything_is_sent(server, aclient):
    with pytest.raises(korvelproto.ParameterError):
        await aclient.query("RETURN $missing")
    with pytest.raises(TypeError):
        await aclient.query("RETURN $n", {"n": object()})
    with pytest.raises(korvelproto.InvalidSettingError):
        aclient.timeout = -1
    assert server.requests() == []


async def test_the_settings_are_the_blocking_clients(server):
    client = korvelproto.aio.AsyncClient(server.host, server.port, graph="g", commit="ab12", timeout=5,
                                         headers={"X-Trace": "1"})
    blocking = client.blocking_client
    assert (client.graph, client.commit, client.timeout, client.headers) == ("g", "ab12", 5.0, {"X-Trace": "1"})
    client.change, client.graph, client.max_result_bytes = 12, "other", 1 << 20
    assert (blocking.change, blocking.graph, blocking.max_result_bytes) == (12, "other", 1 << 20)
    assert client.settings == blocking.settings
    again = korvelproto.aio.AsyncClient.from_settings(client.settings)
    assert again.settings == client.settings and not again.connected
    assert (client.host, client.port) == (server.host, server.port_text)
    assert repr(client).startswith("<korvelproto.aio.AsyncClient 127.0.0.1:")
    # The notebook's table tells the same facts as the blocking client's, under the asynchronous name.
    assert client._repr_html_() == blocking._repr_html_().replace("korvelproto.Client", "korvelproto.aio.AsyncClient")
    assert "<td>other</td>" in client._repr_html_() and "not connected" in repr(client)
    assert type(client).__dict__["graph"].__doc__ == korvelproto.Client.graph.__doc__


async def test_a_stream_blocks_other_queries_as_on_the_blocking_client(server, aclient):
    server.set_default(RESPONSE)
    async with aclient.stream("q") as stream:
        await stream.__anext__()
        with pytest.raises(korvelproto.KorvelError, match="still open"):
            await aclient.query("q")
    assert (await aclient.query("q"))["data"]["n"].tolist() == ROWS


async def test_a_stream_closed_before_its_end_makes_the_next_query_reconnect(server, aclient):
    server.set_default(RESPONSE)
    connections = server.connections()
    async with aclient.stream("q") as stream:
        await stream.__anext__()
    assert not aclient.connected
    server.set_default(own_rows(40))
    assert (await aclient.query("q"))["data"]["n"].tolist() == [40, 41]
    assert server.connections() == connections + 1


async def test_a_stream_not_started_has_no_schema_and_no_time(server, aclient):
    stream = aclient.stream("q")
    assert stream.time is None
    with pytest.raises(korvelproto.KorvelError, match="has not started"):
        stream.schema
    await stream.close()
    with pytest.raises(korvelproto.KorvelError, match="closed before its query started"):
        await stream.__anext__()
    assert server.requests() == []


@pytest.mark.parametrize("call", ["query", "query_arrow", "query_df", "query_polars", "stream"])
async def test_keywords_of_the_read_calls_reach_the_blocking_calls(server, blocking, aclient, call):
    with pytest.raises(TypeError) as expected:
        getattr(blocking, call)("q", None, no_such_option=1)
    with pytest.raises(TypeError) as raised:
        if call == "stream":
            await read_async_stream(aclient.stream("q", None, no_such_option=1))
        else:
            await getattr(aclient, call)("q", None, no_such_option=1)
    assert str(raised.value) == str(expected.value)
    assert server.requests() == []


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    certificates = TestCertificates(tmp_path_factory.mktemp("certificates"))
    with ReferenceServer(tls=certificates.server, require_auth=["Bearer t"]) as server:
        yield server, certificates.ca_file


async def test_tls_and_credentials_work_as_on_the_blocking_client(tls_server):
    server, ca_file = tls_server
    server.set_default(own_rows(30))
    async with korvelproto.aio.connect(server.host, server.port, tls=True, tls_ca_file=ca_file, token="t") as client:
        assert (await client.query("q"))["data"]["n"].tolist() == [30, 31]
        client.token = "wrong"
        with pytest.raises(korvelproto.AuthenticationError, match="401"):
            await client.query("q")

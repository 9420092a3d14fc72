"""Query hooks against the reference server: a start and an end event for every call, with its
outcome, for successes, failures and streams closed early, and their registration."""

import pytest

import korvelproto
from korvelproto import QueryEvent
from korvelproto.testing import Column, Kind, TypeCode, error_response, result_response

BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])], [Column("n", TypeCode.LONG, Kind.VECTOR, [3])]]
RESPONSE = result_response(BATCHES)
TEXT = "MATCH (p) WHERE p.x = $x RETURN p.n AS n"
PARAMS = {"x": "pv-Hq62-value"}

CALLS = {
    "query": lambda client: len(client.query(TEXT, PARAMS)["data"]["n"]),
    "stream": lambda client: client.stream(TEXT, PARAMS).read_all().num_rows,
    "query_arrow": lambda client: client.query_arrow(TEXT, PARAMS).num_rows,
    "query_df": lambda client: len(client.query_df(TEXT, PARAMS)),
    "query_polars": lambda client: client.query_polars(TEXT, PARAMS).height,
}


@pytest.fixture
def events():
    seen: list[QueryEvent] = []
    handle = korvelproto.add_query_hook(seen.append)
    yield seen
    handle.remove()


@pytest.fixture
def kp(server):
    with korvelproto.connect(server.host, server.port, graph="people", commit="ab12", change=7) as client:
        yield client


def bound(text: str) -> bytes:
    return korvelproto.bind_parameters(text, PARAMS).encode()


@pytest.mark.parametrize("call", CALLS)
def test_a_query_that_succeeds_has_a_start_and_an_end_with_its_counts(server, kp, events, call):
    server.add_result(bound(TEXT), RESPONSE)
    assert CALLS[call](kp) == 3
    start, end = events
    assert (start.stage, end.stage, start.query_id) == ("start", "end", end.query_id)
    for event in (start, end):
        assert (event.call, event.host, event.port, event.graph, event.commit, event.change, event.tls) == (
            call, "127.0.0.1", server.port_text, "people", "ab12", 7, False)
        assert (event.text, event.text_length) == (TEXT, len(TEXT))
    assert (start.rows, start.batches, start.bytes, start.complete, start.exception) == (0, 0, 0, False, None)
    assert (end.rows, end.batches, end.bytes, end.complete, end.exception) == (3, 2, len(RESPONSE), True, None)
    assert end.seconds > 0


@pytest.mark.parametrize("call", CALLS)
def test_a_query_that_fails_ends_with_its_exception(server, kp, events, call):
    server.add_result(bound(TEXT), error_response(3, "no such label"))
    with pytest.raises(korvelproto.QueryError) as raised:
        CALLS[call](kp)
    start, end = events
    assert (start.stage, end.stage, end.call) == ("start", "end", call)
    assert end.exception is raised.value
    assert (end.complete, end.rows) == (False, 0)


def test_a_refused_parameter_is_the_outcome_of_a_query_never_sent(server, kp, events):
    with pytest.raises(korvelproto.ParameterError) as raised:
        kp.query(TEXT)
    assert [(event.stage, event.bytes) for event in events] == [("start", 0), ("end", 0)]
    assert events[1].exception is raised.value
    assert server.requests() == []


def test_a_stream_closed_or_dropped_before_its_end_ends_incomplete(server, kp, events):
    server.add_result(bound(TEXT), RESPONSE)
    with kp.stream(TEXT, PARAMS) as stream:
        next(stream)
    stream = kp.stream(TEXT, PARAMS)
    next(stream)
    del stream
    ends = [event for event in events if event.stage == "end"]
    assert [(event.complete, event.rows, event.exception) for event in ends] == [(False, 1 * 2, None)] * 2
    assert len({event.query_id for event in events}) == 2


def test_hooks_run_in_order_and_a_removed_one_no_longer(server, kp):
    server.add_result(bound(TEXT), RESPONSE)
    calls: list[str] = []
    first = korvelproto.add_query_hook(lambda event: calls.append(f"first {event.stage}"))

    def second(event: QueryEvent) -> None:
        calls.append(f"second {event.stage}")

    korvelproto.add_query_hook(second)
    try:
        kp.query(TEXT, PARAMS)
        korvelproto.remove_query_hook(second)
        first.remove()
        first.remove()  # a second removal does nothing
        kp.query(TEXT, PARAMS)
    finally:
        first.remove()
        korvelproto.remove_query_hook(second)
    assert calls == ["first start", "second start", "first end", "second end"]


def test_an_exception_of_a_start_hook_passes_on_before_anything_is_sent(server, kp):
    class Refused(Exception):
        pass

    def refuse(event: QueryEvent) -> None:
        if event.stage == "start":
            raise Refused

    handle = korvelproto.add_query_hook(refuse)
    try:
        with pytest.raises(Refused):
            kp.query(TEXT, PARAMS)
    finally:
        handle.remove()
    assert server.requests() == []


def test_a_hook_must_be_callable():
    with pytest.raises(TypeError, match="^a query hook must be callable, not str$"):
        korvelproto.add_query_hook("print")  # type: ignore[arg-type]


@pytest.mark.parametrize("call", CALLS)
def test_an_exception_of_the_last_progress_call_is_the_outcome(server, kp, events, call):
    server.add_result(bound(TEXT), RESPONSE)

    def failing(progress: korvelproto.Progress) -> None:
        if progress.done:
            raise KeyError("at the end")

    reads = {"query": kp.query, "stream": lambda *a, **k: kp.stream(*a, **k).read_all(), "query_arrow": kp.query_arrow,
             "query_df": kp.query_df, "query_polars": kp.query_polars}
    with pytest.raises(KeyError) as raised:
        reads[call](TEXT, PARAMS, progress=failing)
    assert [event.stage for event in events] == ["start", "end"]
    assert events[1].exception is raised.value
    assert events[1].rows == 3

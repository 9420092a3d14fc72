"""progress= of every call that reads a result, against the reference server: the records after
each batch and at the end add up to the result, a raising callable ends the query, and tqdm's bar."""

import contextlib
import io
import sys

import pytest

import korvelproto
from korvelproto import Progress, ProgressBar
from korvelproto.testing import (Column, Kind, MessageType, Reply, TypeCode, http_response, result_packets,
                                 result_response)

# Batches of 2, 3 and 4 rows, with a text column, so that each batch's packets are of some size.
BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, list(range(start, start + count))),
            Column("t", TypeCode.STRING, Kind.VECTOR, [f"row {i}" for i in range(start, start + count)])]
           for start, count in ((0, 2), (2, 3), (5, 4))]
RESPONSE = result_response(BATCHES, time=0.5)
ROWS = 9


def read_query(client, progress):
    return len(client.query("q", progress=progress)["data"]["n"])


def read_stream(client, progress):
    with client.stream("q", progress=progress) as stream:
        return sum(batch.num_rows for batch in stream)


def read_arrow(client, progress):
    return client.query_arrow("q", progress=progress).num_rows


def read_df(client, progress):
    return len(client.query_df("q", progress=progress))


def read_polars(client, progress):
    return client.query_polars("q", progress=progress).height


READS = [read_query, read_stream, read_arrow, read_df, read_polars]


@pytest.fixture
def kp(server):
    with korvelproto.connect(server.host, server.port) as client:
        yield client


@pytest.mark.parametrize("read", READS)
def test_each_batch_and_the_end_are_reported_and_add_up_to_the_result(server, kp, read):
    server.add_result("q", RESPONSE)
    seen: list[Progress] = []
    assert read(kp, seen.append) == ROWS
    assert [(p.rows, p.batches, p.done) for p in seen] == [(2, 1, False), (5, 2, False), (9, 3, False),
                                                           (9, 3, True)]
    # The bytes are the HTTP response's, received so far: all of it at the end.
    assert [p.bytes for p in seen] == sorted(p.bytes for p in seen)
    assert seen[-1].bytes == len(RESPONSE)
    assert [p.seconds for p in seen] == sorted(p.seconds for p in seen)
    assert seen[-1].bytes_per_second == len(RESPONSE) / seen[-1].seconds


@pytest.mark.parametrize("read", READS)
def test_bytes_grow_batch_by_batch_as_they_arrive(server, kp, read):
    # The server stops after the first batch's BATCH_END until the first report lets it go on.
    packets = result_packets(BATCHES)
    first_end = next(i for i, packet in enumerate(packets) if packet.type == MessageType.BATCH_END)
    first_batch_end = len(http_response(packets[:first_end + 1], last_chunk=False))
    assert RESPONSE.startswith(http_response(packets[:first_end + 1], last_chunk=False))
    server.add_result("q", RESPONSE, stall_after=first_batch_end)
    seen: list[Progress] = []

    def report(progress: Progress) -> None:
        if not seen:
            server.release()
        seen.append(progress)

    assert read(kp, report) == ROWS
    assert seen[0].bytes <= first_batch_end < seen[-1].bytes == len(RESPONSE)


class Stop(Exception):
    pass


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("at_call", [1, 4])  # after the first batch, at the end
def test_an_exception_of_the_callable_ends_the_query_and_the_next_reads_its_own_rows(server, kp, read, at_call):
    server.add_result("q", RESPONSE)
    raised = Stop("from the callable")
    calls: list[Progress] = []

    def failing(progress: Progress) -> None:
        calls.append(progress)
        if len(calls) == at_call:
            raise raised

    with pytest.raises(Stop) as caught:
        read(kp, failing)
    assert caught.value is raised
    assert len(calls) == at_call
    if at_call == 1:  # the rest of the response was unread: the connection is closed
        assert not kp.connected
    before = server.connections()
    assert read(kp, None) == ROWS
    assert server.connections() == before + (1 if at_call == 1 else 0)


@pytest.mark.parametrize("read", READS)
def test_a_failed_query_makes_no_last_call(server, kp, read):
    server.add_result("q", RESPONSE, close_after=len(RESPONSE) - 20)
    seen: list[Progress] = []
    with pytest.raises(korvelproto.KorvelConnectionError):
        read(kp, seen.append)
    assert seen and not any(p.done for p in seen)


def test_progress_false_and_none_report_nothing_and_another_value_is_refused_before_sending(server, kp):
    server.add_result("q", RESPONSE)
    assert read_query(kp, None) == read_arrow(kp, False) == ROWS
    with pytest.raises(TypeError, match="^progress must be a callable, True, False or None, not int$"):
        kp.query("q", progress=7)  # type: ignore[arg-type]
    assert len(server.requests()) == 2


def test_a_stream_shows_what_it_has_read_in_its_repr(server, kp):
    server.add_result("q", RESPONSE)
    stream = kp.stream("q")
    assert repr(stream) == "<korvelproto.ResultStream open, 0 batches and 0 rows read>"
    next(stream)
    assert (stream.batches_read, stream.rows_read) == (1, 2)
    assert repr(stream) == "<korvelproto.ResultStream open, 1 batch and 2 rows read>"
    stream.read_all()
    assert repr(stream) == "<korvelproto.ResultStream ended, 3 batches and 9 rows read>"
    closed = kp.stream("q")
    next(closed)
    closed.close()
    assert repr(closed) == "<korvelproto.ResultStream closed, 1 batch and 2 rows read>"


def test_progress_true_draws_a_tqdm_bar_on_standard_error(server, kp):
    server.add_result("q", RESPONSE)
    drawn = io.StringIO()
    with contextlib.redirect_stderr(drawn):
        assert read_arrow(kp, True) == ROWS
    bar = drawn.getvalue()
    assert bar.startswith("\rkorvelproto: ")
    last = bar.rstrip("\n").split("\r")[-1]
    assert last.startswith("korvelproto: 100%") and "rows/s" in last and last.endswith(" MB/s]")


def test_a_progress_bar_takes_tqdm_options_and_counts_the_rows(server, kp):
    server.add_result("q", RESPONSE)
    drawn = io.StringIO()
    assert read_query(kp, ProgressBar(file=drawn, unit_scale=False, desc="people", mininterval=0)) == ROWS
    lines = drawn.getvalue().rstrip("\n").split("\r")[1:]
    assert [line.split(" rows")[0] for line in lines[:4]] == ["people: 0", "people: 2", "people: 5", "people: 9"]
    assert lines[-1].startswith("people: 100%") and "| 9/9 [" in lines[-1]


def test_a_bar_of_a_failed_query_is_closed_where_it_stands(server, kp):
    server.add_result("q", RESPONSE, close_after=len(RESPONSE) - 20)
    drawn = io.StringIO()
    with pytest.raises(korvelproto.KorvelConnectionError):
        read_stream(kp, ProgressBar(file=drawn, unit_scale=False, mininterval=0))
    assert drawn.getvalue().endswith("\n")
    assert "100%" not in drawn.getvalue()


def test_without_tqdm_progress_true_says_how_to_install_it_before_sending(server, kp, monkeypatch):
    for name in [name for name in sys.modules if name == "tqdm" or name.startswith("tqdm.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # its import fails, as when it is not installed
    with pytest.raises(ImportError, match=r"^this needs tqdm.auto, which is not installed: .* install .*\[progress\]"):
        kp.query("q", progress=True)
    assert server.requests() == []
    assert kp.connected


def test_the_native_query_reports_rows_batches_and_bytes_so_far(server, client):
    server.add_result("q", RESPONSE)
    counts: list[tuple[int, int, int]] = []
    client.query("q", progress=lambda *count: counts.append(count))
    assert [count[:2] for count in counts] == [(2, 1), (5, 2), (9, 3)]
    assert client.response_counts() == (3, len(RESPONSE))
    assert client.query("q")["data"]["n"].tolist() == list(range(ROWS))


def test_the_native_query_reports_bytes_as_they_arrive(server, client):
    # The response's last byte comes only once the first batch has been reported.
    server.script([Reply(RESPONSE, one_byte_per_write=True, stall_after=len(RESPONSE) - 1)])
    counts: list[tuple[int, int, int]] = []

    def report(*count: int) -> None:
        counts.append(count)
        if len(counts) == 1:
            server.release()

    client.query("q", progress=report)
    assert [count[2] for count in counts] == sorted(count[2] for count in counts)
    assert counts[0][2] < len(RESPONSE) and client.response_counts() == (3, len(RESPONSE))

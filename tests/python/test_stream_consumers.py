"""A ResultStream handed to consumers of its Arrow C stream (pyarrow, polars, duckdb), against the
reference server: one read each, the time afterwards, failures that keep their class, status and
code in the text, and Ctrl-C that arrives as KeyboardInterrupt."""

import os
import signal
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pytest

import korvelproto
from korvelproto.testing import (LAST_CHUNK, Column, Kind, TypeCode, error_packet, http_response, result_packets,
                                 result_response)

BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])], [Column("n", TypeCode.LONG, Kind.VECTOR, [3])]]
# The bytes of the response up to and with the first batch's BATCH_END.
FIRST_BATCH = len(http_response(result_packets(BATCHES[:1], batch_end_after_last=True))) - len(LAST_CHUNK)
HANDED_OVER = "The stream was handed over to a consumer of its Arrow C stream"
CLOSED = "The query's result is no longer open on this client"


def with_pyarrow(stream):
    return pa.table(stream).column("n").to_pylist()


def with_reader(stream):
    return pa.RecordBatchReader.from_stream(stream).read_all().column("n").to_pylist()


def with_polars(stream):
    pl = pytest.importorskip("polars")
    return pl.DataFrame(stream)["n"].to_list()


def with_duckdb(stream):
    duckdb = pytest.importorskip("duckdb")
    return [row[0] for row in duckdb.sql("SELECT n FROM stream").fetchall()]


CONSUMERS = [with_pyarrow, with_reader, with_polars, with_duckdb]


def consumer_error(read):
    """The class a consumer raises for a failure of a stream it reads (duckdb wraps every one)."""
    if read is with_polars:
        return pytest.importorskip("polars").exceptions.ComputeError
    if read is with_duckdb:
        return pytest.importorskip("duckdb").InvalidInputException
    return OSError


@pytest.fixture
def kp(server):
    with korvelproto.connect(server.host, server.port) as client:
        yield client


@pytest.mark.parametrize("read", CONSUMERS)
def test_a_consumer_reads_a_stream_once_and_its_time_stays(server, kp, read):
    server.add_result("q", result_response(BATCHES, time=1.5))
    stream = kp.stream("q")
    assert read(stream) == [1, 2, 3]
    assert (stream.time, repr(stream)) == (1.5, "<korvelproto.ResultStream ended, 0 batches and 0 rows read>")
    with pytest.raises(Exception) as second:
        read(stream)
    if read is with_duckdb:
        assert f"KorvelError: {HANDED_OVER}" in str(second.value)
    else:
        assert (type(second.value), str(second.value)) == (korvelproto.KorvelError, HANDED_OVER)
    assert kp.query("q")["data"]["n"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("read", CONSUMERS)
def test_a_stream_whose_client_closed_is_refused_to_consumers(server, kp, read):
    server.add_result("q", result_response(BATCHES))
    stream = kp.stream("q")
    kp.close()
    with pytest.raises(Exception) as raised:
        read(stream)
    if read is with_duckdb:
        assert f"KorvelError: {CLOSED}" in str(raised.value)
    else:
        assert (type(raised.value), str(raised.value)) == (korvelproto.KorvelError, CLOSED)
    assert stream.time is None


def rejected_after_first_batch(message: bytes) -> bytes:
    return http_response(result_packets(BATCHES[:1], batch_end_after_last=True) + [error_packet(2, message)])


@pytest.mark.parametrize("read", CONSUMERS)
def test_a_failure_in_a_consumer_keeps_class_status_code_and_the_whole_text(server, kp, read):
    server.add_result("q", rejected_after_first_batch(b"bad\x00to\xffken"))
    with pytest.raises(consumer_error(read)) as raised:
        read(kp.stream("q"))
    assert "QueryError: PARSE_ERROR: bad\\x00to\ufffdken (status PARSE_ERROR, code 2)" in str(raised.value)
    assert kp.connected


@pytest.mark.parametrize("read", CONSUMERS)
def test_a_lost_connection_in_a_consumer_names_its_class(server, kp, read):
    server.add_result("q", result_response(BATCHES), close_after=FIRST_BATCH + 3)
    with pytest.raises(consumer_error(read)) as raised:
        read(kp.stream("q"))
    assert "KorvelConnectionError: " in str(raised.value)
    assert not kp.connected


@pytest.mark.parametrize("read", [
    lambda stream: pa.RecordBatchReader.from_batches(stream.schema, stream).read_all(),
    lambda stream: pa.Table.from_batches(stream),
    list,
], ids=["reader-of-batches", "table-of-batches", "list"])
def test_a_consumer_of_the_stream_itself_gets_the_real_error(server, kp, read):
    server.add_result("q", rejected_after_first_batch(b"bad token"))
    with pytest.raises(korvelproto.QueryError) as raised:
        read(kp.stream("q"))
    assert (str(raised.value), raised.value.status, raised.value.code) == ("PARSE_ERROR: bad token", "PARSE_ERROR", 2)


@pytest.fixture
def interrupt_while_reading():
    """Sends SIGINT to this process from another one as soon as the client's read runs."""
    senders = []

    def arm(client):
        code = f"import os, sys\nsys.stdin.readline()\nos.kill({os.getpid()}, {int(signal.SIGINT)})\n"
        sender = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, text=True)
        senders.append(sender)

        def send_when_running():
            deadline = time.monotonic() + 60
            while not client._native.query_running() and time.monotonic() < deadline:
                time.sleep(0.001)
            sender.stdin.write("now\n")
            sender.stdin.close()

        threading.Thread(target=send_when_running, daemon=True).start()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield arm
    for sender in senders:
        sender.wait(timeout=60)
    signal.signal(signal.SIGINT, previous)


# duckdb reads the C stream on threads of its own, where Python runs no signal handler.
@pytest.mark.parametrize("read", [with_pyarrow, with_reader, with_polars])
def test_ctrl_c_while_a_consumer_waits_arrives_as_keyboard_interrupt(server, kp, read, interrupt_while_reading):
    server.add_result("q", result_response(BATCHES), stall_after=FIRST_BATCH + 3)
    stream = kp.stream("q")
    interrupt_while_reading(kp)
    with pytest.raises(KeyboardInterrupt):
        read(stream)
    assert not kp.connected
    server.add_result("after", result_response(BATCHES))
    assert kp.query("after")["data"]["n"].tolist() == [1, 2, 3]

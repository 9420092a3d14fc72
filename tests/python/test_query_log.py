"""The logger "korvelproto" against the reference server: connects, reconnects and their reasons,
each query's end, credentials in the clear; and no record holds a secret or a parameter value."""

import logging
import os
import subprocess
import sys
import warnings

import pytest

import korvelproto
from korvelproto.testing import (Column, Kind, Reply, TypeCode, error_response, http_response, result_packets,
                                 result_response)
from korvelproto.testing.response import end_packet

BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])], [Column("n", TypeCode.LONG, Kind.VECTOR, [3])]]
RESPONSE = result_response(BATCHES)
CLOSING = http_response(result_packets(BATCHES) + [end_packet(0.0)],
                        head=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
PASSWORD = "pw-Lg27-geheim"
HEADER_VALUE = "hv-Lg58-geheim"
PARAMETER_VALUE = "pv-Lg93-geheim"
TEXT = "MATCH (p) WHERE p.x = $x RETURN p.n AS n"
BOUND = korvelproto.bind_parameters(TEXT, {"x": PARAMETER_VALUE})


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="korvelproto")
    return caplog


def messages(caplog, level: int) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.name == "korvelproto"
            and record.levelno == level]


def test_a_connect_and_each_query_are_debug_records(server, records):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        client.query("q")
        client.query_arrow("q")
        with client.stream("q") as stream:
            next(stream)
    debug = messages(records, logging.DEBUG)
    assert debug[0] == f"connected to 127.0.0.1:{server.port}"
    ended = [message.split(" seconds=")[0] for message in debug[1:]]
    assert ended == [f"query ended: text_length=1 rows=3 batches=2 bytes={len(RESPONSE)}",
                     f"query_arrow ended: text_length=1 rows=3 batches=2 bytes={len(RESPONSE)}",
                     f"stream closed before its end: text_length=1 rows=2 batches=1 bytes={len(RESPONSE)}"]
    assert messages(records, logging.WARNING) == []


def test_a_failed_query_is_named_by_its_class_and_its_reconnect_is_a_warning(server, records):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        server.script([Reply(RESPONSE, close_after=len(RESPONSE) - 10)])
        with pytest.raises(korvelproto.KorvelConnectionError):
            client.query("q")
        client.query("q")
    failed, = [message for message in messages(records, logging.DEBUG) if "failed" in message]
    # The batches were read from the response, but a failed query hands no row to its caller.
    assert failed.startswith("query failed: text_length=1 rows=0 batches=2 bytes=")
    assert failed.endswith(" error=KorvelConnectionError")
    assert messages(records, logging.WARNING) == [
        f"reconnecting to 127.0.0.1:{server.port} after an error: the last query failed before its response's end"]


@pytest.mark.parametrize("first, reason", [
    (CLOSING, "the server's last response said Connection: close"),
    (RESPONSE + b"x", "the server sent bytes after its last response's end"),
])
def test_each_reconnect_has_its_reason(server, records, first, reason):
    server.script([Reply(first), Reply(RESPONSE)])
    with korvelproto.connect(server.host, server.port) as client:
        client.query("q")
        client.query("q")
    reconnects = [record for record in records.records if record.getMessage().startswith("reconnecting")]
    assert [record.getMessage() for record in reconnects] == [
        f"reconnecting to 127.0.0.1:{server.port}{' after an error' if 'bytes' in reason else ''}: {reason}"]
    assert reconnects[0].levelno == (logging.WARNING if "bytes" in reason else logging.DEBUG)


def test_a_stream_closed_early_reconnects_at_debug(server, records):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        with client.stream("q") as stream:
            next(stream)
        client.query("q")
    assert f"reconnecting to 127.0.0.1:{server.port}: a result was closed before its end" in messages(
        records, logging.DEBUG)


def test_a_connect_that_fails_is_a_debug_record(records):
    client = korvelproto.Client("127.0.0.1", 1)
    with pytest.raises(korvelproto.KorvelConnectionError):
        client.connect()
    assert messages(records, logging.DEBUG) == ["connect to 127.0.0.1:1 failed: KorvelConnectionError"]


def test_credentials_in_the_clear_are_a_warning_record_and_no_record_holds_a_secret(server, records):
    server.add_result(BOUND, RESPONSE)
    server.add_result(korvelproto.bind_parameters(TEXT + " LIMIT $y", {"x": PARAMETER_VALUE, "y": 1}),
                      error_response(3, f"no property {PARAMETER_VALUE}"))
    with korvelproto.connect(server.host, server.port, auth=("user", PASSWORD),
                             headers={"X-Secret": HEADER_VALUE}) as client:
        client.query(TEXT, {"x": PARAMETER_VALUE})
        with pytest.raises(korvelproto.QueryError, match=PARAMETER_VALUE):
            client.query_df(TEXT + " LIMIT $y", {"x": PARAMETER_VALUE, "y": 1})
        client.stream(TEXT, {"x": PARAMETER_VALUE}).close()
        client.query(TEXT, {"x": PARAMETER_VALUE}, progress=lambda progress: None)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        with korvelproto.connect(server.host, server.port, auth=("user", PASSWORD)) as client:
            client._native.set_remote_address("192.0.2.1")  # a host beyond loopback; requests still arrive
            client.query(TEXT, {"x": PARAMETER_VALUE})
    assert messages(records, logging.WARNING) == [
        "credentials are sent in the clear to 192.0.2.1: anyone on the way can read them"]
    assert any(message.startswith("reconnecting") for message in messages(records, logging.DEBUG))
    assert len(records.records) >= 8
    assert [secret for secret in (PASSWORD, HEADER_VALUE, PARAMETER_VALUE) if secret in records.text] == []
    assert PARAMETER_VALUE.encode() in b"".join(server.requests())  # it was really sent


def test_a_forked_child_reconnects_for_it_at_debug(server, records):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        client.query("q")
        child = os.fork()
        if child == 0:
            # Any failure is an exit code for the parent to see; the child never returns into pytest.
            try:
                client.query("q")
                wanted = (f"reconnecting to 127.0.0.1:{server.port}: the connection belongs to the parent process "
                          "of this fork() child")
                os._exit(0 if wanted in messages(records, logging.DEBUG) else 1)
            except BaseException:
                os._exit(2)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert client._native.reconnects()[0] == 0


def test_an_application_without_logging_configured_sees_no_record(server):
    server.add_result("q", RESPONSE)
    server.script([Reply(RESPONSE, close_after=len(RESPONSE) - 10)])
    script = f"""
import korvelproto
with korvelproto.connect("127.0.0.1", {server.port}) as client:
    try:
        client.query("q")
    except korvelproto.KorvelConnectionError:
        pass
    print(len(client.query("q")["data"]["n"]))
"""
    before = server.connections()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "3\n", "")
    assert server.connections() == before + 2  # the second query did reconnect after the error

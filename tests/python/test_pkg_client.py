"""The korvelproto.Client wrapper against the reference server: settings, queries, connection handling."""

import socket

import numpy as np
import pytest

import korvelproto
from korvelproto import InvalidSettingError, KorvelConnectionError, KorvelError, QueryError
from korvelproto.testing import (Column, Kind, TypeCode, error_response, protocol_error_response,
                                 result_response)

RESPONSE = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [4, 5, 6]),
                             Column("s", TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["a", None, "c"])]],
                           time=0.5)


def request_line(server, index=-1) -> str:
    return server.requests()[index].split(b"\r\n", 1)[0].decode()


def test_query_returns_the_modules_dictionary(server):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        res = client.query("q")
    assert list(res) == ["data", "dtypes", "time"]
    assert res["data"]["x"].dtype == np.int64 and res["data"]["x"].tolist() == [4, 5, 6]
    assert res["data"]["s"] == ["a", None, "c"]
    assert res["dtypes"] == {"x": "Int64", "s": "String"}
    assert res["time"] == 0.5


@pytest.mark.parametrize("port", [0, "0"], ids=["int", "text"])
def test_port_as_int_or_text(server, port):
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port if port == 0 else server.port_text) as client:
        assert client.port == server.port_text
        assert client.query("q")["data"]["x"].tolist() == [4, 5, 6]


SETTINGS = [
    ({}, "graph=default&commit=head&change=head"),
    ({"graph": "social", "commit": "00AB", "change": 31}, "graph=social&commit=ab&change=1f"),
    ({"commit": 0xDEADBEEF, "change": 0}, "graph=default&commit=deadbeef&change=0"),
    ({"commit": "head", "change": 2**64 - 1}, "graph=default&commit=head&change=head"),
]


@pytest.mark.parametrize("settings, parameters", SETTINGS)
def test_graph_commit_and_change_are_sent_with_the_query(server, settings, parameters):
    server.set_default(RESPONSE)
    with korvelproto.connect(server.host, server.port, **settings) as client:
        client.query("q")
    assert request_line(server) == f"POST /query?{parameters} HTTP/1.1"


def test_settings_change_between_queries_and_show_in_repr(server):
    server.set_default(RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        assert repr(client) == f"<korvelproto.Client 127.0.0.1:{server.port} graph='default' connected>"
        client.graph, client.commit, client.change = "g2", "ff", 7
        client.query("q")
        assert request_line(server) == "POST /query?graph=g2&commit=ff&change=7 HTTP/1.1"
        assert repr(client) == (f"<korvelproto.Client 127.0.0.1:{server.port} graph='g2' commit='ff' "
                                f"change=7 connected>")
        client.commit, client.change = None, None
        client.query("q")
        assert request_line(server) == "POST /query?graph=g2&commit=head&change=head HTTP/1.1"
        assert (client.commit, client.change) == (None, None)
    assert repr(client).endswith("not connected>")


@pytest.mark.parametrize("setting, value, error, text", [
    ("commit", "xyz", InvalidSettingError, "Invalid commit hash: Invalid hash value"),
    ("commit", -1, InvalidSettingError, "commit must be between 0 and 2**64 - 1, not -1"),
    ("commit", 1.5, TypeError, "commit must be hexadecimal text, an int or None, not float"),
    ("change", 2**64, InvalidSettingError, f"change must be between 0 and 2**64 - 1, not {2**64}"),
    ("change", "12", TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_invalid_settings_are_refused_and_keep_the_old_value(server, setting, value, error, text):
    server.set_default(RESPONSE)
    with korvelproto.connect(server.host, server.port, commit="ab", change=3) as client:
        with pytest.raises(error) as caught:
            setattr(client, setting, value)
        assert str(caught.value) == text
        client.query("q")
    assert (client.commit, client.change) == ("ab", 3)
    assert request_line(server) == "POST /query?graph=default&commit=ab&change=3 HTTP/1.1"


NANOBIND_REFUSAL = "__init__(): incompatible function arguments. The following argument types are supported:"
SECONDS = "(it must be a positive number of seconds or None)"

# Every setting of Client and connect(): a value it cannot take raises InvalidSettingError, when the
# setting is made or (the graph name) before the request is sent; a value of the wrong type raises
# TypeError. The text is the first line of the error's.
BAD_SETTINGS = [
    ("host", "h\x01", InvalidSettingError, 'Invalid remote address "h\\x01": it must not contain control characters'),
    ("host", None, TypeError, NANOBIND_REFUSAL),
    ("port", 0, InvalidSettingError, 'Invalid remote port "0": it must be a decimal number from 1 to 65535'),
    ("port", "http", InvalidSettingError, 'Invalid remote port "http": it must be a decimal number from 1 to 65535'),
    ("port", None, TypeError, "port must be an int or text, not NoneType"),
    ("port", 8080.0, TypeError, "port must be an int or text, not float"),
    ("graph", "a b", InvalidSettingError,
     "Invalid graph name: it must not contain blanks, control characters, '&' or '#'"),
    ("graph", 7, TypeError, "set_graph_name(): incompatible function arguments. The following argument types are "
                            "supported:"),
    ("commit", "xyz", InvalidSettingError, "Invalid commit hash: Invalid hash value"),
    ("commit", 2**64, InvalidSettingError, f"commit must be between 0 and 2**64 - 1, not {2**64}"),
    ("commit", b"ab", TypeError, "commit must be hexadecimal text, an int or None, not bytes"),
    ("change", -1, InvalidSettingError, "change must be between 0 and 2**64 - 1, not -1"),
    ("change", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("connect_timeout", 0, InvalidSettingError, f"Invalid connect_timeout: 0 {SECONDS}"),
    ("connect_timeout", float("inf"), InvalidSettingError, f"Invalid connect_timeout: inf {SECONDS}"),
    ("connect_timeout", "1", TypeError, "connect_timeout must be a number of seconds or None, not str"),
    ("timeout", -1, InvalidSettingError, f"Invalid timeout: -1 {SECONDS}"),
    ("timeout", float("nan"), InvalidSettingError, f"Invalid timeout: nan {SECONDS}"),
    ("timeout", 10**400, InvalidSettingError, f"Invalid timeout: inf {SECONDS}"),
    ("timeout", True, TypeError, "timeout must be a number of seconds or None, not bool"),
    ("max_result_bytes", -1, InvalidSettingError, "max_result_bytes must not be negative, not -1"),
    ("max_result_bytes", 2**64, InvalidSettingError, "max_result_bytes must be at most 2**64 - 1"),
    ("max_result_bytes", True, TypeError, "max_result_bytes must be an int or None, not bool"),
    ("reuse_bytes", -5, InvalidSettingError, "reuse_bytes must not be negative, not -5"),
    ("reuse_bytes", 2**64, InvalidSettingError, "reuse_bytes must be at most 2**64 - 1"),
    ("reuse_bytes", "1", TypeError, "'str' object cannot be interpreted as an integer"),
    ("auth", ("a:b", "p"), InvalidSettingError,
     "Invalid auth: the user name must not contain ':' or control characters"),
    ("auth", ("a", "p\n"), InvalidSettingError, "Invalid auth: the password must not contain control characters"),
    ("auth", ["a", "p"], TypeError, "auth must be a (user, password) tuple of two str or None, not list"),
    ("token", "a\x00", InvalidSettingError,
     "Invalid token: it must not be empty nor contain blanks or control characters"),
    ("token", 1, TypeError, "token must be a str, not int"),
    ("token_provider", 1, TypeError, "token_provider must be callable or None, not int"),
    ("headers", {"X-A": "1\r\n"}, InvalidSettingError,
     'Invalid header "X-A": its value must not contain control characters'),
    ("headers", {"Host": "x"}, InvalidSettingError,
     'Invalid header "Host": the client sets it itself (credentials are given as auth or token)'),
    ("headers", {"X-A": None}, TypeError, "the value of header 'X-A' must be a str, not NoneType"),
]


@pytest.mark.parametrize("setting, value, error, text", BAD_SETTINGS,
                         ids=[f"{setting}={value!r}" for setting, value, _, _ in BAD_SETTINGS])
def test_a_bad_setting_value_raises_invalid_setting_error_and_a_wrong_type_type_error(server, setting, value, error,
                                                                                     text):
    server.set_default(RESPONSE)
    settings = {"host": server.host, "port": server.port, setting: value}
    with pytest.raises(error) as caught:
        with korvelproto.connect(**settings) as client:
            client.query("q")
    assert type(caught.value) is error
    assert str(caught.value).splitlines()[0] == text
    assert server.requests() == []


def test_leaving_the_block_disconnects_even_after_an_error(server):
    server.add_result("bad", error_response(2, "oops"))
    with pytest.raises(QueryError):
        with korvelproto.connect(server.host, server.port) as client:
            assert client.connected
            client.query("bad")
    assert not client.connected


def test_query_error_keeps_the_connection(server):
    server.add_result("bad", error_response(1, "no graph"))
    server.add_result("q", RESPONSE)
    connections_before = server.connections()
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(QueryError):
            client.query("bad")
        assert client.connected
        assert client.query("q")["time"] == 0.5
    assert server.connections() == connections_before + 1


def test_after_a_broken_response_the_next_query_uses_a_new_connection(server):
    # The client stops reading at the PROTOCOL_ERROR packet, before the response's last chunk:
    # on the same connection the next query would read that chunk as its response head.
    server.script([protocol_error_response("boom")])
    server.add_result("q", RESPONSE)
    connections_before = server.connections()
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(korvelproto.ProtocolError, match="^Protocol error from server: boom$"):
            client.query("q")
        assert not client.connected
        assert client.query("q")["data"]["x"].tolist() == [4, 5, 6]
    assert server.connections() == connections_before + 2


def test_query_before_connect_says_so(server):
    client = korvelproto.Client(server.host, server.port)
    with pytest.raises(KorvelConnectionError) as caught:
        client.query("q")
    assert str(caught.value) == f"Not connected to 127.0.0.1:{server.port}: call connect() first"
    assert client.connect() is client
    server.add_result("q", RESPONSE)
    assert client.query("q")["data"]["s"] == ["a", None, "c"]
    client.close()


def test_connect_failure_leaves_a_usable_client(server):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        closed_port = sock.getsockname()[1]
    client = korvelproto.Client(server.host, closed_port)
    with pytest.raises(KorvelConnectionError, match=f"^Failed to connect to 127.0.0.1:{closed_port}: "):
        client.connect()
    assert not client.connected

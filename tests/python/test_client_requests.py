"""Client settings as the server sees them: the request line of each query."""

import re

import pytest

from _korvelproto import InvalidSettingError, KorvelProtoClient
from korvelproto.testing import result_response

REQUEST_LINE = re.compile(rb"POST /query\?graph=(.*)&commit=(.*)&change=(.*) HTTP/1\.1")


@pytest.fixture
def answered(server):
    server.set_default(result_response([]))
    return server


def sent_settings(server, client):
    """(graph, commit, change) of a query sent now, as texts of the request line."""
    before = len(server.requests())
    client.query("RETURN 1")
    request = server.requests()[before]
    match = REQUEST_LINE.fullmatch(request.split(b"\r\n", 1)[0])
    assert match is not None, request
    return tuple(part.decode() for part in match.groups())


def test_a_new_client_reads_the_head_of_the_default_graph(answered, client):
    assert sent_settings(answered, client) == ("default", "head", "head")


def test_graph_name_is_sent_with_each_query(answered, client):
    client.set_graph_name("movies")
    assert sent_settings(answered, client) == ("movies", "head", "head")
    client.set_graph_name(name="people_2")
    assert sent_settings(answered, client)[0] == "people_2"


@pytest.mark.parametrize("text, sent", [
    ("head", "head"),
    ("ffffffffffffffff", "head"),
    ("FFFFFFFFFFFFFFFF", "head"),
    ("0", "0"),
    ("000", "0"),
    ("0" * 24 + "1a", "1a"),
    ("DeadBeef", "deadbeef"),
    ("1" + "0" * 15, "1000000000000000"),
])
def test_commit_hash_texts(answered, client, text, sent):
    client.set_commit_hash(text)
    assert sent_settings(answered, client)[1] == sent


@pytest.mark.parametrize("text, reason", [
    ("", "Invalid hash value"),
    ("xyz", "Invalid hash value"),
    ("HEAD", "Invalid hash value"),
    (" head", "Invalid hash value"),
    ("head ", "Invalid hash value"),
    ("x1f", "Invalid hash value"),
    ("-1", "Invalid hash value"),
    ("deadbeefhead", "String contains invalid characters"),
    ("0x1f", "String contains invalid characters"),
    ("12g", "String contains invalid characters"),
    ("1" + "0" * 16, "Too large hash value"),
    ("1" * 17 + "g", "Too large hash value"),
])
def test_an_invalid_commit_hash_keeps_the_previous_one(answered, client, text, reason):
    client.set_commit_hash("ab")
    with pytest.raises(RuntimeError) as raised:
        client.set_commit_hash(text)
    assert type(raised.value) is InvalidSettingError
    assert str(raised.value) == "Invalid commit hash: " + reason
    assert sent_settings(answered, client)[1] == "ab"


def test_clear_commit_hash_returns_to_head(answered, client):
    client.set_commit_hash("ab")
    client.clear_commit_hash()
    assert sent_settings(answered, client)[1] == "head"


class IntegerLike:
    def __index__(self):
        return 7


class IntConvertible:
    def __int__(self):
        return 9


@pytest.mark.parametrize("value, sent", [
    (12, "c"),
    (0, "0"),
    (True, "1"),
    (False, "0"),
    ("12", "c"),
    (" 12 ", "c"),
    (b"12", "c"),
    (IntegerLike(), "7"),
    (IntConvertible(), "9"),
    (2**63, "8000000000000000"),
    (2**64 - 2, "fffffffffffffffe"),
    (2**64 - 1, "head"),
])
def test_change_id_conversions(answered, client, value, sent):
    client.set_change_id(value)
    assert sent_settings(answered, client)[2] == sent


@pytest.mark.parametrize("value", [1.0, 12.5, -1, 2**64, "-1", "0x10", "1.5", None, [1]])
def test_a_refused_change_id_keeps_the_previous_one(answered, client, value):
    client.set_change_id(5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        client.set_change_id(value)
    assert sent_settings(answered, client)[2] == "5"


def test_clear_change_id_returns_to_head(answered, client):
    client.set_change_id(5)
    client.clear_change_id()
    assert sent_settings(answered, client)[2] == "head"


def test_settings_take_effect_without_reconnecting(answered, client):
    # Counted once a query was answered: the server may accept the client's connection after
    # connect() returned, and accepts connections in the order they were made.
    sent_settings(answered, client)
    connections = answered.connections()
    client.set_graph_name("g")
    client.set_commit_hash("1f")
    client.set_change_id(16)
    assert sent_settings(answered, client) == ("g", "1f", "10")
    assert answered.connections() == connections


def test_the_query_text_is_the_request_body(answered):
    client = KorvelProtoClient(answered.host, answered.port_text)
    client.connect()
    client.query(cypher="MATCH (n) RETURN n.név")
    assert answered.requests()[0].split(b"\r\n\r\n", 1)[1] == "MATCH (n) RETURN n.név".encode()

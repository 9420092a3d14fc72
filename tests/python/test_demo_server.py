"""The demo server users start themselves: its samples, its answer to any other query, its end."""

import pytest

import korvelproto
import korvelproto.demo
from korvelproto.demo import UNKNOWN_QUERY_MESSAGE, find_sample


def test_answers_a_sample_and_rejects_any_other_query_with_a_query_error():
    with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port) as client:
        with pytest.raises(korvelproto.QueryError) as raised:
            client.query("MATCH (n) RETURN n")
        error = raised.value
        assert (error.status, error.code, error.server_message) == ("EXEC_ERROR", 5, UNKNOWN_QUERY_MESSAGE)
        # A rejected query leaves the connection usable: the next sample is answered on it.
        summary = client.query(find_sample("summary").cypher)
        assert summary["data"]["people"].tolist() == [korvelproto.demo.PEOPLE]
        assert summary["dtypes"]["graph"] == "String" and summary["time"] == 0.25


def test_the_typo_sample_is_a_parse_error():
    with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port) as client:
        with pytest.raises(korvelproto.QueryError) as raised:
            client.query(find_sample("typo").cypher)
    assert (raised.value.status, raised.value.code) == ("PARSE_ERROR", 2)


def test_the_server_is_gone_after_the_block():
    with korvelproto.demo.server() as (host, port):
        pass
    with pytest.raises(korvelproto.KorvelConnectionError):
        korvelproto.connect(host, port)

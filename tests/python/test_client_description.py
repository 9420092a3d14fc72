"""What a client shows of itself in repr, in Jupyter's HTML and in describe(): server, graph,
commit, change, TLS and state, the same facts in each, every text escaped in HTML."""

import threading

import pytest

import korvelproto
from korvelproto.testing import Column, Kind, TypeCode, result_response

RESPONSE = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])], [Column("n", TypeCode.LONG, Kind.VECTOR, [2])]])


def test_describe_gives_each_fact_and_the_state_follows_the_connection(server):
    server.add_result("q", RESPONSE)
    client = korvelproto.Client(server.host, server.port, graph="people", commit="ab12", change=7, tls=True,
                                tls_verify=False)
    assert korvelproto.describe(client) == [
        ("server", f"127.0.0.1:{server.port}"), ("graph", "people"), ("commit", "ab12"), ("change", "7"),
        ("TLS", "unverified"), ("state", "not connected")]
    plain = korvelproto.connect(server.host, server.port)
    assert dict(korvelproto.describe(plain)) | {"server": ""} == {
        "server": "", "graph": "default", "commit": "newest", "change": "newest", "TLS": "off", "state": "connected"}
    stream = plain.stream("q")
    assert dict(korvelproto.describe(plain))["state"] == "stream open"
    assert repr(plain).endswith(" stream open>")
    stream.close()
    assert dict(korvelproto.describe(plain))["state"] == "not connected (the next query reconnects)"
    plain.close()
    assert repr(plain) == f"<korvelproto.Client 127.0.0.1:{server.port} graph='default' not connected>"


def test_a_running_query_shows_in_the_state(server):
    server.add_result("q", RESPONSE, stall_after=60)
    with korvelproto.connect(server.host, server.port) as client:
        done = threading.Event()
        reader = threading.Thread(target=lambda: (client.query("q"), done.set()))
        reader.start()
        server.wait_for_requests(1)  # the call is marked as running before it sends its request
        assert dict(korvelproto.describe(client))["state"] == "query running"
        assert repr(client).endswith(" query running>")
        server.release()
        reader.join(60)
        assert done.is_set()


def test_the_html_table_holds_the_same_facts_escaped(server):
    client = korvelproto.Client("127.0.0.1", server.port, graph="<b>&'\"")
    table = client._repr_html_()
    assert table.startswith("<table><caption>korvelproto.Client</caption>")
    assert "<td>&lt;b&gt;&amp;&#x27;&quot;</td>" in table
    assert "<b>" not in table
    for label, value in korvelproto.describe(client):
        assert f"<th style=\"text-align:left\">{label}</th><td>" in table
    assert table.count("<tr>") == 6

"""Header injection: every character from U+0000 to U+00FF in the graph name and host is either
refused (the host when it is set, the graph name before anything is sent), or sent as exactly one
well-formed request carrying the text unchanged, as the server parses what it received. A port is
a number, checked when set (test_client_settings.py). (Characters from U+0080 travel as their UTF-8
bytes; the C++ test KorvelClientHeaderInjection covers every raw byte value.)"""

import pytest

from korvelproto.testing import result_response

QUERY = "RETURN 1"
GRAPH_REFUSED = "Invalid graph name: it must not contain blanks, control characters, '&' or '#'"


def host_refused(code: int) -> str:
    return f'Invalid remote address "h\\x{code:02x}.example": it must not contain control characters'


def refused(field: str, code: int) -> bool:
    """Whether the request cannot carry the character: it would end a line, a field or the query."""
    if code < 32 or code == 127:
        return True
    return field == "graph" and chr(code) in " &#"


def parse_request(raw: bytes) -> dict:
    """The parts of one HTTP request as a server reads them; fails on anything malformed."""
    head, separator, body = raw.partition(b"\r\n\r\n")
    assert separator, "no end of head"
    request_line, *header_lines = head.split(b"\r\n")
    method, target, version = request_line.split(b" ")
    path, _, query = target.partition(b"?")
    assert (method, path, version) == (b"POST", b"/query", b"HTTP/1.1") and b"#" not in target
    # Taken as they stand: the server does not percent-decode the parameters.
    parameters = [parameter.split(b"=", 1) for parameter in query.split(b"&")]
    assert [pair[0] for pair in parameters] == [b"graph", b"commit", b"change"]
    assert all(len(pair) == 2 for pair in parameters)
    headers = [line.split(b": ", 1) for line in header_lines]
    assert [name for name, _ in headers] == [b"Host", b"Content-type", b"Content-Length", b"Connection"]
    assert not any(byte < 32 or byte == 127 for byte in head.replace(b"\r\n", b""))
    fields = dict(headers)
    assert int(fields[b"Content-Length"]) == len(body)
    return {"graph": parameters[0][1], "host": fields[b"Host"], "body": body}


def field_text(field: str, character: str) -> str:
    return {"graph": f"g{character}1", "host": f"h{character}.example"}[field]


def host_header(host: str, port: str) -> bytes:
    # An IPv6 address is bracketed so that its colons are not taken for the port's.
    return (f"[{host}]:{port}" if ":" in host else f"{host}:{port}").encode()


@pytest.mark.parametrize("field", ["graph", "host"])
def test_every_character_is_refused_or_sent_in_one_well_formed_request(server, client, field):
    server.set_default(result_response([]))
    port_text = server.port_text
    sent = []
    for code in range(256):
        text = field_text(field, chr(code))
        if field == "host" and refused(field, code):
            with pytest.raises(RuntimeError) as raised:
                client.set_remote_address(text)
            assert str(raised.value) == host_refused(code)
            assert client.remote_address() != text
            continue
        # Set after connecting, a host goes only into the request head, not into the connection.
        client.set_graph_name(text) if field == "graph" else client.set_remote_address(text)
        if refused(field, code):
            with pytest.raises(RuntimeError) as raised:
                client.query(QUERY)
            assert str(raised.value) == GRAPH_REFUSED, code
        else:
            assert client.query(QUERY) == {"data": {}, "dtypes": {}, "time": 0.0}, code
            sent.append(text)
        assert client.is_connected(), code
    # Exactly the accepted texts arrived, one request each, in order; nothing of a refused one.
    requests = server.requests()
    assert len(requests) == len(sent)
    for text, raw in zip(sent, requests):
        parsed = parse_request(raw)
        graph, host = {"graph": (text, "127.0.0.1"), "host": ("default", text)}[field]
        assert parsed == {"graph": graph.encode(), "host": host_header(host, port_text), "body": QUERY.encode()}, text
    assert len(sent) == 256 - sum(refused(field, code) for code in range(256))

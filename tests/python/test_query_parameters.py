"""Query parameters against the reference server: every call that runs a query sends the bound
text byte for byte, a refused parameter sends nothing, and the command line and the shell take
parameters as JSON values."""

import subprocess
import sys

import pytest

import korvelproto
from korvelproto import ParameterError
from korvelproto.testing import Column, Kind, TypeCode, result_response

RESPONSE = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [7])]])
CYPHER = "MATCH (p {name: $name}) // $name stays\nWHERE p.age > $age AND p.tag IN $tags RETURN '$age' AS n, $m"
PARAMS = {"name": "O'Hara\\\n", "age": -3, "tags": ["a", 1.5, None], "m": {"k": True}}
SENT = ("MATCH (p {name: 'O\\'Hara\\\\\\n'}) // $name stays\nWHERE p.age > (-3) AND p.tag IN ['a', 1.5, null] "
        "RETURN '$age' AS n, {`k`: true}").encode()


def body(request: bytes) -> bytes:
    return request.split(b"\r\n\r\n", 1)[1]


def read_stream(client, cypher, params):
    with client.stream(cypher, params) as stream:
        return stream.read_all()


CALLS = {
    "query": lambda client, cypher, params: client.query(cypher, params),
    "stream": read_stream,
    "query_arrow": lambda client, cypher, params: client.query_arrow(cypher, params=params),
    "query_df": lambda client, cypher, params: client.query_df(cypher, params),
    "query_polars": lambda client, cypher, params: client.query_polars(cypher, params=params),
}


@pytest.fixture
def connected(server):
    server.set_default(RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        yield client


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_every_call_sends_the_bound_text_byte_for_byte(server, connected, call):
    call(connected, CYPHER, PARAMS)
    call(connected, "RETURN 1 // $not_a_parameter", None)
    assert [body(request) for request in server.requests()] == [SENT, b"RETURN 1 // $not_a_parameter"]
    assert server.requests()[0].split(b"\r\n")[0].startswith(b"POST /query?graph=default&")


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("cypher, params, error", [
    ("RETURN $a", {}, ParameterError),
    ("RETURN 1", {"a": 1}, ParameterError),
    ("RETURN $$", None, ParameterError),
    ("RETURN $a", {"a": b"secret"}, TypeError),
    ("RETURN $a", {"a": [2**64]}, ParameterError),
])
def test_a_refused_parameter_sends_nothing_and_keeps_the_connection(server, connected, call, cypher, params, error):
    # A first query: the server has accepted the connection before it is counted.
    call(connected, "RETURN $a", {"a": 0})
    connections = server.connections()
    with pytest.raises(error):
        call(connected, cypher, params)
    assert [body(request) for request in server.requests()] == [b"RETURN 0"]
    assert connected.connected
    call(connected, "RETURN $a", {"a": 1})
    assert [body(request) for request in server.requests()] == [b"RETURN 0", b"RETURN 1"]
    assert server.connections() == connections


def run(*args: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "korvelproto", *args], input=stdin, capture_output=True, text=True,
                          timeout=120)


def test_the_command_line_takes_parameters_as_json_values(server):
    server.set_default(RESPONSE)
    done = run("--port", server.port_text, "--format", "csv", "--param", 'name="O\'Hara\\\\\\n"', "--param", "age=-3",
               "--param", 'tags=["a", 1.5, null]', "--param", 'm={"k": true}', CYPHER)
    assert (done.returncode, done.stdout.splitlines()) == (0, ["n", "7"])
    assert [body(request) for request in server.requests()] == [SENT]


@pytest.mark.parametrize("params, message", [
    (["a=secret"], "argument --param: parameter $a: not a JSON value (Expecting value at line 1, column 1); "
                   "a text is written in double quotes, as '\"text\"'"),
    (["a=NaN"], "argument --param: parameter $a: NaN is not a number that a parameter can take"),
    (["secret"], "argument --param: a parameter is given as NAME=JSON, as count=3 or name='\"Ann\"'"),
    (["a=1", "a=2"], "--param a is given twice"),
    (["a=1", "b=2"], "Query parameters that the query has no token for: $b"),
    (['a=["secret", 1e999]'], "Query parameter $a[1]: a float that is NaN or an infinity"),
    (["a=18446744073709551616"], "Query parameter $a: an int outside the signed 64-bit range"),
])
def test_refused_parameters_of_the_command_line_fail_with_code_2_and_send_nothing(server, params, message):
    server.set_default(RESPONSE)
    done = run("--port", server.port_text, *[part for param in params for part in ("--param", param)], "RETURN $a")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"korvelproto: {message}") and done.stderr.count("\n") == 1
    assert "secret" not in done.stderr and "18446744073709551616" not in done.stderr
    assert server.requests() == []


def test_the_shell_keeps_parameters_across_queries_and_never_shows_a_value(server):
    """Its --param sets the first ones."""
    server.set_default(RESPONSE)
    inputs = ("RETURN $a;\n:param a \"secret\"\n:param b [1, {\"k\": null}]\n:param\n:format csv\n"
              "RETURN $a;\nRETURN $b,\n  $a;\n:param c nope\n:param a\n:param a\n:param\nRETURN $b;\n")
    done = subprocess.run([sys.executable, "-m", "korvelproto", "shell", "--port", server.port_text,
                           "--param", "unused=1"], input=inputs, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()[1:]
    summary = "(1 row; n Int64; server time 0)"
    assert lines == [
        "error: Query parameter $a at line 1, column 8 of the query has no value in params",
        "param $a: set", "param $b: set", "params: $unused, $a, $b", "format: csv",
        "n", "7", summary,
        "n", "7", summary,
        "error: parameter $c: not a JSON value (Expecting value at line 1, column 1); a text is written in double "
        "quotes, as '\"text\"'",
        "param $a: dropped", "param $a: not set", "params: $unused, $b",
        "n", "7", summary,
    ]
    assert [body(request) for request in server.requests()] == [
        b"RETURN 'secret'", b"RETURN [1, {`k`: null}],\n  'secret'", b"RETURN [1, {`k`: null}]"]


@pytest.mark.parametrize("params, message", [
    (["a=nope"], "argument --param: parameter $a: not a JSON value"),
    (["a=1", "a=1"], "--param a is given twice"),
])
def test_refused_parameters_of_the_shell_fail_before_it_starts(params, message):
    done = subprocess.run([sys.executable, "-m", "korvelproto", "shell", "--demo",
                           *[part for param in params for part in ("--param", param)]],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"korvelproto: {message}") and done.stderr.count("\n") == 1

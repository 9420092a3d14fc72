"""The korvelproto command line, run as a subprocess against the reference server and its demo."""

import csv
import importlib.metadata
import io
import json
import signal
import socket
import subprocess
import sys
from importlib import import_module
from pathlib import Path

import numpy as np
import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

import korvelproto

from korvelproto import KorvelError, QueryCancelledError, cli, demo
from korvelproto.errors import ERROR_KINDS
from korvelproto.testing import Column, Kind, TypeCode, result_response

ROOT = Path(__file__).resolve().parents[2]


def run(*args: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "korvelproto", *args], input=stdin,
                          capture_output=True, text=True, timeout=120)


def sample(name: str) -> demo.SampleQuery:
    return demo.find_sample(name)


def expected_rows(query: demo.SampleQuery) -> list[dict]:
    """The sample's rows as JSON values, computed from the columns the demo server encodes."""
    rows = max(len(c.values) for c in query.columns if c.kind != Kind.CONSTANT)
    return [{c.name: json_value(c, row) for c in query.columns} for row in range(rows)]


def json_value(column: Column, row: int):
    value = column.values if column.kind == Kind.CONSTANT else column.values[row]
    if column.type == TypeCode.ENTITY_LIST:
        return [{"type": "edge" if edge else "node", "id": ident} for edge, ident in value]
    if column.type == TypeCode.EMBEDDING:
        return [float(str(v)) for v in np.asarray(value, dtype=np.float32)]
    return value.item() if isinstance(value, np.generic) else value


def test_demo_list_names_every_sample_query():
    done = run("--demo", "--list")
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    queries = demo.sample_queries()
    assert lines[0] == "Sample queries of the demo (run one with: korvelproto --demo NAME):"
    assert lines[1:] == [line for number, q in enumerate(queries, start=1)
                         for line in (f"  {number}. {q.name}: {q.description}", f"     {q.cypher}")]


def test_demo_runs_the_first_sample_as_a_table():
    done = run("--demo")
    assert (done.returncode, done.stderr) == (0, "")
    people = demo.sample_queries()[0]
    lines = done.stdout.splitlines()
    assert lines[0].startswith("demo server on 127.0.0.1:") and lines[1] == f"  {people.cypher}"
    header, types, rule, *rows = lines[3:]
    assert header.split() == [c.name for c in people.columns]
    assert types.split() == ["UInt64", "String", "Int64", "Double", "Embedding"]
    assert set(rule) == {"-", " "}
    table_rows, (more, footer) = rows[:-2], rows[-2:]
    assert len(table_rows) == 20
    expected = expected_rows(people)
    for line, row in zip(table_rows, expected):
        assert line.split()[:4] == [str(row["id"]), *row["name"].split(), str(row["age"])]
        assert (line.split()[4] == "null") == (row["score"] is None)
    assert more == f"... {demo.PEOPLE - 20} more rows (--max-rows 0 shows all)"
    assert footer == (f"({demo.PEOPLE} rows; id UInt64, name String, age Int64, score Double, "
                      f"embedding Embedding; server time {people.time:g})")


@pytest.mark.parametrize("name", [q.name for q in demo.sample_queries() if q.error is None])
def test_demo_samples_as_json_lines_match_the_sample_data(name):
    query = sample(name)
    done = run("--demo", name, "--format", "jsonl")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == expected_rows(query)
    assert done.stderr.splitlines()[-1].endswith(f"; server time {query.time:g})")


def test_demo_sample_as_csv():
    query = sample("friends")
    done = run("--demo", "2", "--format", "csv")
    assert done.returncode == 0, done.stderr
    records = list(csv.reader(io.StringIO(done.stdout)))
    assert records[0] == [c.name for c in query.columns]
    expected = expected_rows(query)
    assert len(records) == len(expected) + 1
    for record, row in zip(records[1:], expected):
        assert record[0] == row["name"]
        assert json.loads(record[1]) == row["friends"]
        assert record[2] == str(row["friend_count"])
        assert record[3] == ("" if row["oldest_friend_age"] is None else str(row["oldest_friend_age"]))


def test_demo_error_sample_fails_with_one_line():
    query = sample("typo")
    done = run("--demo", "typo")
    assert done.returncode == 1
    assert done.stderr == f"korvelproto: PARSE_ERROR: {query.error[1]}\n"


ALL_KINDS = [
    Column("n", TypeCode.LONG, Kind.OPTIONAL_VECTOR, [7, None]),
    Column("ok", TypeCode.CUSTOM_BOOL, Kind.VECTOR, np.array([1, 0], dtype=np.uint8)),
    Column("x", TypeCode.DOUBLE, Kind.VECTOR, np.array([0.1, float("nan")])),
    Column("s", TypeCode.STRING, Kind.VECTOR, ["two\nlines", "a,b"]),
    Column("e", TypeCode.EMBEDDING, Kind.VECTOR, [[0.1, 0.2], []]),
    Column("p", TypeCode.ENTITY_LIST, Kind.VECTOR, [[(False, 1), (True, 2)], []]),
    Column("z", TypeCode.PROPERTY_NULL, Kind.CONSTANT),
]


@pytest.fixture
def served(server):
    server.set_default(result_response([ALL_KINDS], time=0.125))
    return server


def test_query_against_a_server_sends_the_settings(served):
    done = run("--host", "127.0.0.1", "--port", served.port_text, "--graph", "social", "--commit", "A0",
               "--change", "0x10", "--format", "jsonl", "RETURN everything")
    assert done.returncode == 0, done.stderr
    request = served.requests()[-1]
    assert request.startswith(b"POST /query?graph=social&commit=a0&change=10 HTTP/1.1\r\n")
    assert request.endswith(b"\r\n\r\nRETURN everything")
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"n": 7, "ok": True, "x": 0.1, "s": "two\nlines", "e": [0.1, 0.2],
         "p": [{"type": "node", "id": 1}, {"type": "edge", "id": 2}], "z": None},
        {"n": None, "ok": False, "x": None, "s": "a,b", "e": [], "p": [], "z": None},
    ]
    assert done.stderr == ("(2 rows; n Int64, ok Bool, x Double, s String, e Embedding, p EntityList, "
                           "z Null; server time 0.125)\n")


def test_table_of_every_kind_of_value(served):
    done = run("--port", served.port_text, "q")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "    n  ok          x  s           e           p                 z",
        "Int64  Bool   Double  String      Embedding   EntityList        Null",
        "-----  -----  ------  ----------  ----------  ----------------  ----",
        "    7  true      0.1  two\\nlines  [0.1, 0.2]  [node 1, edge 2]  null",
        " null  false     nan  a,b         []          []                null",
        "(2 rows; n Int64, ok Bool, x Double, s String, e Embedding, p EntityList, z Null; server time 0.125)",
    ]


def test_graph_name_refused_by_the_client_fails_with_code_2(served):
    done = run("--port", served.port_text, "--graph", "a&b", "q")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "korvelproto: Invalid graph name: it must not contain blanks, control characters, '&' or '#'\n"
    assert served.requests() == []


def test_query_from_standard_input_as_csv(served):
    done = run("--port", served.port_text, "--format", "csv", "-", stdin="MATCH (n) RETURN n")
    assert done.returncode == 0, done.stderr
    assert served.requests()[-1].endswith(b"\r\n\r\nMATCH (n) RETURN n")
    assert list(csv.reader(io.StringIO(done.stdout))) == [
        ["n", "ok", "x", "s", "e", "p", "z"],
        ["7", "true", "0.1", "two\nlines", "[0.1, 0.2]", '[{"type": "node", "id": 1}, {"type": "edge", "id": 2}]', ""],
        ["", "false", "nan", "a,b", "[]", "[]", ""],
    ]


def closed_port() -> str:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return str(sock.getsockname()[1])


def test_unreachable_server_fails_with_one_line():
    port = closed_port()
    done = run("--port", port, "RETURN 1")
    assert (done.returncode, done.stdout) == (3, "")
    assert done.stderr == f"korvelproto: Failed to connect to 127.0.0.1:{port}: Connection refused\n"


def test_unreadable_response_fails_with_one_line(server):
    server.set_default(b"HTTP/1.1 500 Internal Server Error\r\n\r\n")
    done = run("--port", server.port_text, "RETURN 1")
    assert (done.returncode, done.stdout, done.stderr) == (4, "", "korvelproto: Server returned HTTP 500\n")


def test_connection_lost_mid_response_fails_with_one_line(server):
    response = result_response([ALL_KINDS])
    server.set_default(response, close_after=len(response) - 20)
    done = run("--port", server.port_text, "RETURN 1")
    assert (done.returncode, done.stdout) == (3, "")
    assert done.stderr == "korvelproto: Connection closed mid-chunk\n"


@pytest.mark.parametrize("args, message", [
    (["RETURN 1"], "--port is required (or use --demo)"),
    (["--port", "1"], "a query is required"),
    (["--list"], "--list lists the sample queries of --demo and needs it"),
    (["--demo", "--port", "1"], "--demo starts its own server; --host and --port do not apply"),
    (["--demo", "nosuch"], "no sample query 'nosuch'; the demo has: people, friends, paths, summary, typo"),
    (["--port", "1", "--change", "x1", "q"], "argument --change: not a change id: 'x1'"),
    (["--port", "1", "--change", "-1", "q"], "argument --change: change id out of range: '-1'"),
    (["--port", "1", "--commit", "xyz", "q"], "Invalid commit hash: Invalid hash value"),
    (["--format", "xml", "--demo"], "argument --format: invalid choice: 'xml'"),
])
def test_usage_errors_fail_with_one_line_and_code_2(args, message):
    done = run(*args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"korvelproto: {message}")
    assert done.stderr.endswith("\n") and done.stderr.count("\n") == 1


def test_version_names_the_package_version():
    done = run("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"korvelproto {korvelproto.__version__}\n", "")


def test_the_exit_codes_are_those_of_the_table_of_error_kinds_and_the_commands_own():
    codes = dict(cli.exit_codes())
    assert list(codes) == [0, 1, 2, 3, 4, 5, 6, 70, 130]
    assert len(codes) == len(cli.exit_codes())
    assert {cli.exit_code(kind.error) for kind in ERROR_KINDS} == set(codes) - {cli.EXIT_SUCCESS, cli.EXIT_FAULT}
    for kind in ERROR_KINDS:
        assert cli.exit_code(kind.error) == kind.exit_code
        assert codes[kind.exit_code]
    assert (cli.EXIT_USAGE, cli.EXIT_INTERRUPTED) == (cli.exit_code(KorvelError), cli.exit_code(QueryCancelledError))


def test_help_lists_every_exit_code_with_its_meaning():
    done = run("--help")
    assert done.returncode == 0, done.stderr
    listed = "; ".join(f"{code} {meaning}" for code, meaning in cli.exit_codes())
    assert f"Exit codes: {listed}." in " ".join(done.stdout.split())


def test_the_readme_lists_the_exit_codes_of_the_command():
    rows = ["| exit code | meaning | errors |", "|---|---|---|"]
    for code, meaning in cli.exit_codes():
        errors = ", ".join(f"`{kind.error.__name__}`" for kind in ERROR_KINDS if kind.exit_code == code)
        rows.append(f"| {code} | {meaning} | {errors} |".replace("|  |", "| |"))
    assert "\n".join(rows) + "\n" in (ROOT / "README.md").read_text(encoding="utf-8")


def test_installed_metadata_has_the_package_version():
    try:
        installed = importlib.metadata.version("korvelproto")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("korvelproto is not installed (tests of the development build)")
    assert installed == korvelproto.__version__


def test_console_script_entry_point_is_the_command_line():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, function = scripts["korvelproto"].split(":")
    assert getattr(import_module(module), function) is import_module("korvelproto.cli").main


def test_interrupt_while_waiting_for_the_server_ends_with_one_line(server):
    response = result_response([ALL_KINDS])
    server.set_default(response, stall_after=20, stall_seconds=60)
    process = subprocess.Popen([sys.executable, "-m", "korvelproto", "--port", server.port_text, "q"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        server.wait_for_requests(1)  # the command is waiting for the answer
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        server.release()
    assert (process.returncode, stdout, stderr) == (130, "", "korvelproto: interrupted\n")


# Columns that `query` refuses and the Arrow path reads: the command line shows them all.
ARROW_ONLY = [
    Column("n", TypeCode.LONG, Kind.VECTOR, np.array([1, 2])),
    Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[1, 2**64 - 1], []]),
    Column("maybe", TypeCode.LONG, Kind.OPTIONAL_CONST, 7),
    Column("unset", TypeCode.STRING, Kind.OPTIONAL_CONST, None),
]


def test_identifier_lists_and_nullable_constants_are_shown(server):
    server.set_default(result_response([ARROW_ONLY], time=0.5))
    table = run("--port", server.port_text, "q")
    assert table.returncode == 0, table.stderr
    assert table.stdout.splitlines() == [
        "    n  ids                        maybe  unset",
        "Int64  IdList                     Int64  String",
        "-----  -------------------------  -----  ------",
        "    1  [1, 18446744073709551615]      7  null",
        "    2  []                             7  null",
        "(2 rows; n Int64, ids IdList, maybe Int64, unset String; server time 0.5)",
    ]
    lines = run("--port", server.port_text, "--format", "jsonl", "q")
    assert [json.loads(line) for line in lines.stdout.splitlines()] == [
        {"n": 1, "ids": [1, 2**64 - 1], "maybe": 7, "unset": None},
        {"n": 2, "ids": [], "maybe": 7, "unset": None},
    ]

"""``korvelproto shell`` in a pseudo-terminal: a session of queries and commands, a cancelled
query, the history across two starts and a server that goes away.

The terminal is "dumb" (prompt_toolkit then writes plain text: the prompt, the typed characters'
echo, the output), except in the test of the full screen mode. Keys are sent once the shell reads
the terminal in raw mode (its echo off): the event that it waits at its prompt.
"""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response
from terminal import rest, spawn

COLUMNS = [
    Column("n", TypeCode.LONG, Kind.VECTOR, np.array([1, 2])),
    Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[3, 4], []]),
    Column("maybe", TypeCode.DOUBLE, Kind.OPTIONAL_CONST, None),
]
RESPONSE = result_response([COLUMNS], time=0.5)
TABLE = [
    "    n  ids      maybe",
    "Int64  IdList  Double",
    "-----  ------  ------",
    "    1  [3, 4]    null",
    "    2  []        null",
    "(2 rows; n Int64, ids IdList, maybe Double; server time 0.5)",
]
PROMPT = "korvel> "
UP = "\x1b[A"


class Shell:
    """A running shell: ``enter`` types one input and gives the lines it printed."""

    def __init__(self, port: str, history, env: dict[str, str] | None = None) -> None:
        self.terminal = spawn("-m", "korvelproto", "shell", "--port", port, "--history", str(history),
                              env={"TERM": "dumb", **(env or {})})
        self.terminal.expect_exact(PROMPT)

    def type(self, keys: str) -> None:
        self.terminal.waitnoecho(60)
        self.terminal.send(keys)

    def complete(self, typed: str, completion: str) -> None:
        """Types the text and Tab, and waits until the completion is in: a dumb terminal echoes the
        character before the cursor at each change, so the completion's last character follows."""
        self.type(typed + "\t")
        self.terminal.expect_exact(typed + completion[-1])

    def enter(self, *lines: str) -> list[str]:
        """Types the lines, each ended by Enter, and waits for the next prompt."""
        for line in lines:
            self.type(line + "\r")
        return self.output()

    def output(self) -> list[str]:
        """What the shell printed up to its next prompt, after the echo of what was typed (the
        terminal's echo of Ctrl-C, "^C", left out)."""
        self.terminal.expect_exact(PROMPT)
        echo_end = self.terminal.before.index("\r\r\n") + 3
        return self.terminal.before[echo_end:].replace("^C", "").splitlines()

    def leave(self) -> str:
        """Ctrl-D at the prompt; what the shell printed until it ended, beyond the line end."""
        self.type("\x04")
        return rest(self.terminal).strip()


@pytest.fixture
def history(tmp_path):
    return tmp_path / "history"


@pytest.fixture
def served(server):
    server.add_result("RETURN n", RESPONSE)
    server.add_result("MATCH (n)\nRETURN n", RESPONSE)
    return server


def test_a_session_of_queries_and_commands(served, history):
    shell = Shell(served.port_text, history)
    assert shell.enter("RETURN n;") == TABLE
    assert shell.enter(":format csv") == ["format: csv"]
    # A query goes on over lines until one ends with ';'.
    assert shell.enter("MATCH (n)", "RETURN n;") == [
        "n,ids,maybe", "1,\"[3, 4]\",", "2,[],", "(2 rows; n Int64, ids IdList, maybe Double; server time 0.5)"]
    assert served.requests()[-1].endswith(b"\r\n\r\nMATCH (n)\nRETURN n")
    # Tab completes the shell's own commands and their words.
    shell.complete(":gr", "aph")
    assert shell.enter(" social") == ["graph: social"]
    shell.complete(":format j", "sonl")
    assert shell.enter("") == ["format: jsonl"]
    assert shell.enter(":timing") == ["timing: on"]
    *rows, summary, took = shell.enter("RETURN n;")
    assert rows == ['{"n": 1, "ids": [3, 4], "maybe": null}', '{"n": 2, "ids": [], "maybe": null}']
    assert summary == TABLE[-1] and re.fullmatch(r"\(took \d+\.\d ms here\)", took)
    assert served.requests()[-1].startswith(b"POST /query?graph=social&")
    assert shell.enter(":commit AB12") == ["commit: ab12"]
    assert shell.enter(":change 0x10") == ["change: 16"]
    assert shell.enter(":commit head") == ["commit: head"]
    assert shell.enter(":timeout 2.5") == ["timeout: 2.5 s"]
    assert shell.enter(":nope") == ["error: unknown command ':nope' (:help lists the commands)"]
    help_lines = shell.enter(":help")
    assert [line.split()[0] for line in help_lines[2:]] == [
        ":graph", ":commit", ":change", ":timeout", ":format", ":timing", ":param", ":help", ":quit"]
    assert shell.leave() == ""
    assert shell.terminal.exitstatus == 0


def test_ctrl_c_cancels_the_running_query_and_returns_to_the_prompt(served, history):
    served.add_result("slow", RESPONSE, stall_after=20, stall_seconds=60)
    shell = Shell(served.port_text, history)
    shell.type("slow;\r")
    served.wait_for_requests(1)
    shell.terminal.sendintr()
    assert shell.output() == ["cancelled"]
    served.release()
    assert shell.enter("RETURN n;") == TABLE  # on a new connection
    # At the prompt, Ctrl-C drops the line being typed.
    shell.type("RETURN")
    shell.terminal.sendintr()
    shell.terminal.expect_exact(PROMPT)
    assert shell.enter(":graph") == ["graph: default"]
    assert shell.leave() == ""


def test_the_history_is_kept_across_two_starts(served, history):
    first = Shell(served.port_text, history)
    assert first.enter("RETURN n;") == TABLE
    first.leave()
    second = Shell(served.port_text, history)
    assert second.enter(UP) == TABLE  # the previous session's query, run again
    second.leave()
    assert [request.rpartition(b"\r\n\r\n")[2] for request in served.requests()] == [b"RETURN n", b"RETURN n"]
    assert "+RETURN n;" in history.read_text().splitlines()


def test_a_server_that_goes_away(history):
    server = ReferenceServer()
    server.add_result("RETURN n", RESPONSE)
    port = server.port_text
    shell = Shell(port, history)
    assert shell.enter("RETURN n;") == TABLE
    server.stop()
    assert shell.enter("RETURN n;") == [f"error: Failed to connect to 127.0.0.1:{port}: Connection refused"]
    assert shell.enter(":graph") == ["graph: default"]  # the shell goes on
    assert shell.leave() == ""
    assert shell.terminal.exitstatus == 0


def test_a_query_in_the_full_screen_mode(served, history):
    terminal = spawn("-m", "korvelproto", "shell", "--port", served.port_text, "--history", str(history),
                     env={"TERM": "xterm-256color", "PROMPT_TOOLKIT_NO_CPR": "1"})
    terminal.waitnoecho(60)
    terminal.send("RETURN n;\r")
    for line in TABLE:
        terminal.expect_exact(line)
    terminal.waitnoecho(60)
    terminal.send("\x04")
    rest(terminal)
    assert terminal.exitstatus == 0


def test_without_a_terminal_the_inputs_are_read_line_by_line():
    people = "MATCH (p:Person) RETURN 'sample' AS graph, count(p) AS people, avg(p.age) AS mean_age, avg(p.score) AS mean_score"
    inputs = f":format jsonl\n{people};\nMATCH (n)\n  RETURN n;\n:quit\nRETURN never;\n"
    done = subprocess.run([sys.executable, "-m", "korvelproto", "shell", "--demo"], input=inputs,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    start = lines.index("format: jsonl")
    assert json.loads(lines[start + 1])["people"] == 300
    assert lines[start + 2].startswith("(1 row; graph String, people UInt64")
    assert lines[start + 3] == ("error: EXEC_ERROR: the demo server answers only its sample queries "
                                "(see: korvelproto --demo --list)")
    assert len(lines) == start + 4  # nothing after :quit


@pytest.mark.parametrize("args, message", [
    ([], "--port is required (or use --demo)"),
    (["--demo", "--port", "1"], "--demo starts its own server; --host and --port do not apply"),
    (["--format", "xml", "--demo"], "argument --format: invalid choice: 'xml'"),
])
def test_usage_errors_of_the_shell_fail_with_one_line_and_code_2(args, message):
    done = subprocess.run([sys.executable, "-m", "korvelproto", "shell", *args], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"korvelproto: {message}") and done.stderr.count("\n") == 1

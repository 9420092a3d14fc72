"""Credentials of the command line and its shell: a user name as argument, the password or token
from the environment or a prompt without echo, against a reference server that checks them."""

import base64
import os
import subprocess
import sys

import pytest

from korvelproto import cli
from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response
from terminal import rest, spawn

USER, PASSWORD, TOKEN = "ädmin", "pässwörd with blanks", "cli-token-1"
BASIC = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
QUERY = "RETURN 1 AS x"
TABLE_END = "(1 row; x Int64; server time 0)"


@pytest.fixture(scope="module")
def auth_server():
    with ReferenceServer(require_auth=[BASIC, f"Bearer {TOKEN}"]) as server:
        yield server


@pytest.fixture
def checking(auth_server):
    auth_server.clear()
    auth_server.set_default(result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]], time=0))
    return auth_server


def run(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """The command in a session of its own, so it has no terminal to ask on: a prompt reads standard input."""
    clean = {name: value for name, value in os.environ.items()
             if name not in (cli.PASSWORD_VARIABLE, cli.TOKEN_VARIABLE)}
    return subprocess.run([sys.executable, "-m", "korvelproto", *args], env={**clean, **(env or {})},
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          start_new_session=True)


def authorizations(server) -> list[str | None]:
    found = []
    for request in server.requests():
        lines = request.split(b"\r\n\r\n")[0].decode().split("\r\n")[1:]
        found.append(next((line.split(": ", 1)[1] for line in lines if line.startswith("Authorization: ")), None))
    return found


@pytest.mark.parametrize("args, env, sent", [
    (["--user", USER], {cli.PASSWORD_VARIABLE: PASSWORD}, BASIC),
    (["--token"], {cli.TOKEN_VARIABLE: TOKEN}, f"Bearer {TOKEN}"),
    # The variable of the other kind is not read.
    (["--token"], {cli.TOKEN_VARIABLE: TOKEN, cli.PASSWORD_VARIABLE: "unused"}, f"Bearer {TOKEN}"),
])
def test_credentials_from_the_environment(checking, args, env, sent):
    done = run("--port", checking.port_text, *args, QUERY, env=env)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[-1] == TABLE_END
    assert authorizations(checking) == [sent]


@pytest.mark.parametrize("args, env, code, message", [
    ([], {}, 6, "Server returned HTTP 401 Unauthorized"),
    (["--user", USER], {cli.PASSWORD_VARIABLE: "wrong"}, 6, "Server returned HTTP 401 Unauthorized"),
    (["--user", USER], {}, 2, f"no terminal to ask for the secret on: set ${cli.PASSWORD_VARIABLE} (see --help)"),
    (["--token"], {}, 2, f"no terminal to ask for the secret on: set ${cli.TOKEN_VARIABLE} (see --help)"),
    (["--token"], {cli.TOKEN_VARIABLE: "two words"}, 2,
     "Invalid token: it must not be empty nor contain blanks or control characters"),
    (["--user", "a:b"], {cli.PASSWORD_VARIABLE: PASSWORD}, 2,
     "Invalid auth: the user name must not contain ':' or control characters"),
    (["--user", USER, "--token"], {}, 2, "--user and --token are two kinds of credentials: give one (see --help)"),
])
def test_refused_or_missing_credentials_fail_with_one_line(checking, args, env, code, message):
    done = run("--port", checking.port_text, *args, QUERY, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (code, "", f"korvelproto: {message}\n")


def test_the_password_is_asked_for_without_echo_on_the_terminal(checking):
    terminal = spawn("-m", "korvelproto", "--port", checking.port_text, "--user", USER, QUERY)
    terminal.expect_exact(f"Password for {USER}: ")
    terminal.waitnoecho(60)
    terminal.send(PASSWORD + "\r")
    shown = rest(terminal)
    assert terminal.exitstatus == 0, shown
    assert PASSWORD not in shown
    assert shown.splitlines()[-1] == TABLE_END
    assert authorizations(checking) == [BASIC]


def test_the_shell_asks_for_the_token_and_sends_it_with_every_query(checking, tmp_path):
    terminal = spawn("-m", "korvelproto", "shell", "--port", checking.port_text, "--token",
                     "--history", str(tmp_path / "history"), env={"TERM": "dumb"})
    terminal.expect_exact("Token: ")
    terminal.waitnoecho(60)
    terminal.send(TOKEN + "\r")
    for _ in range(2):
        terminal.expect_exact("korvel> ")
        terminal.waitnoecho(60)
        terminal.send(QUERY + ";\r")
        terminal.expect_exact(TABLE_END)
    terminal.expect_exact("korvel> ")
    terminal.waitnoecho(60)
    terminal.send("\x04")
    shown = rest(terminal)
    assert terminal.exitstatus == 0, shown
    assert TOKEN not in terminal.before + shown
    assert authorizations(checking) == [f"Bearer {TOKEN}"] * 2

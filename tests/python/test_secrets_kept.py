"""Secrets stay secret: distinctive credentials and header values are set, many failures and reprs
are provoked (refused settings, 401, 403, a refused connection, protocol errors, a time limit, the
command line's failures), and no text that reaches the caller holds any of them."""

import base64
import logging
import os
import socket
import subprocess
import sys
import warnings
from collections.abc import Callable, Iterator

import pytest

import korvelproto
from _korvelproto import KorvelProtoClient
from korvelproto import cli
from korvelproto.testing import Column, Kind, Reply, ReferenceServer, TypeCode, http_response, result_response

USER = "usr-Kq81z"
PASSWORD = "pw-Zr47-geheim"
TOKEN = "tk-Vb93-geheim"
HEADER_VALUE = "hv-Mx26-geheim"
BASIC_VALUE = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
SECRETS = [USER, PASSWORD, TOKEN, HEADER_VALUE, BASIC_VALUE]
QUERY = "RETURN 1 AS x"
RESULT = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]])


def texts_of(error: BaseException) -> Iterator[str]:
    """str and repr of the error and of every error it was raised from or during."""
    seen: BaseException | None = error
    while seen is not None:
        yield str(seen)
        yield repr(seen)
        seen = seen.__cause__ or seen.__context__


class Texts:
    """Every text the test saw, with what produced it."""

    def __init__(self) -> None:
        self.found: list[tuple[str, str]] = []

    def add(self, what: str, text: str) -> None:
        assert text, what  # each provocation gave a text to search
        self.found.append((what, text))

    def failure(self, what: str, call: Callable[[], object]) -> None:
        with pytest.raises(Exception) as raised:
            call()
        for text in texts_of(raised.value):
            self.add(what, text)

    def leaks(self) -> list[tuple[str, str]]:
        return [(what, secret) for what, text in self.found for secret in SECRETS if secret in text]


@pytest.fixture(scope="module")
def auth_server():
    accepted = [f"Bearer {TOKEN}"]
    with ReferenceServer(require_auth=accepted, forbidden_auth=[f"Basic {BASIC_VALUE}"]) as server:
        yield server


@pytest.fixture
def checking(auth_server):
    auth_server.clear()
    auth_server.set_default(RESULT)
    return auth_server


@pytest.fixture
def refusing_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


def refused_settings(texts: Texts, host: str, port: int) -> None:
    client = korvelproto.Client(host, port)
    cases: list[tuple[str, Callable[[], object]]] = [
        ("user with a colon", lambda: setattr(client, "auth", (f"{USER}:", PASSWORD))),
        ("user with a line end", lambda: setattr(client, "auth", (f"{USER}\n", PASSWORD))),
        ("password with a line end", lambda: setattr(client, "auth", (USER, f"{PASSWORD}\r\n"))),
        ("password with a NUL", lambda: setattr(client, "auth", (USER, f"{PASSWORD}\x00"))),
        ("password with a lone surrogate", lambda: setattr(client, "auth", (USER, f"{PASSWORD}\udc80"))),
        ("password of a wrong type", lambda: setattr(client, "auth", (USER, PASSWORD.encode()))),
        ("auth as one text", lambda: setattr(client, "auth", f"{USER}:{PASSWORD}")),
        ("token with a blank", lambda: setattr(client, "token", f"{TOKEN} x")),
        ("token with a line end", lambda: setattr(client, "token", f"{TOKEN}\n")),
        ("token as bytes", lambda: setattr(client, "token", TOKEN.encode())),
        ("token provider as text", lambda: setattr(client, "token_provider", TOKEN)),
        ("header value with a line end", lambda: setattr(client, "headers", {"X-Secret": f"{HEADER_VALUE}\r\n"})),
        ("header value with a lone surrogate",
         lambda: setattr(client, "headers", {"X-Secret": f"{HEADER_VALUE}\udc80"})),
        ("header value as bytes", lambda: setattr(client, "headers", {"X-Secret": HEADER_VALUE.encode()})),
        ("header of the client's own", lambda: setattr(client, "headers", {"Authorization": f"Bearer {TOKEN}"})),
        ("header given twice", lambda: setattr(client, "headers", {"X-S": HEADER_VALUE, "x-s": HEADER_VALUE})),
        ("two kinds of credentials", lambda: korvelproto.Client(host, port, auth=(USER, PASSWORD), token=TOKEN)),
    ]
    for what, call in cases:
        texts.failure(what, call)
    native = KorvelProtoClient(host, str(port))
    native_cases: list[tuple[str, Callable[[], object]]] = [
        ("raw password with a NUL", lambda: native.set_basic_auth(USER, f"{PASSWORD}\x00")),
        ("raw password of a wrong type", lambda: native.set_basic_auth(USER, 7)),
        ("raw token with a line end", lambda: native.set_bearer_token(f"{TOKEN}\n")),
        ("raw header value with a line end", lambda: native.set_headers([("X-Secret", f"{HEADER_VALUE}\n")])),
        ("raw header value of a wrong type", lambda: native.set_headers([("X-Secret", 7)])),
        ("raw headers as a mapping", lambda: native.set_headers({"X-Secret": HEADER_VALUE})),
    ]
    for what, call in native_cases:
        texts.failure(what, call)


def clients_with_secrets(host: str, port: int) -> Iterator[tuple[str, korvelproto.Client]]:
    headers = {"X-Secret": HEADER_VALUE}
    yield "basic", korvelproto.Client(host, port, auth=(USER, PASSWORD), headers=headers)
    yield "bearer", korvelproto.Client(host, port, token=TOKEN, headers=headers)
    yield "provider", korvelproto.Client(host, port, token_provider=lambda: TOKEN, headers=headers)


def failed_queries(texts: Texts, server, refusing_port: int) -> None:
    wrong_token = korvelproto.Client(server.host, server.port, token=f"{TOKEN}-expired", headers={"X-S": HEADER_VALUE})
    for kind, client in [*clients_with_secrets(server.host, server.port), ("wrong token", wrong_token)]:
        texts.add(f"repr of a {kind} client", repr(client))
        texts.failure(f"{kind} query before connect", lambda: client.query(QUERY))
        client.connect()
        texts.add(f"repr of a connected {kind} client", repr(client))
        texts.add(f"repr of its native client", repr(client._native))
        if kind in ("basic", "wrong token"):  # 403 for the forbidden Basic value, 401 for the wrong token
            for call in (client.query, client.stream, client.query_arrow, client.query_df):
                texts.failure(f"{kind} refused by the server", lambda: call(QUERY))
            continue
        server.script([Reply(http_response([], head=b"HTTP/1.1 500 Internal Server Error\r\n\r\n"))])
        texts.failure(f"{kind} HTTP 500", lambda: client.query(QUERY))
        server.script([Reply(b"garbage\r\n\r\n")])
        texts.failure(f"{kind} malformed response", lambda: client.query_arrow(QUERY))
        server.script([Reply(RESULT, close_after=len(RESULT) // 2)])
        texts.failure(f"{kind} connection closed mid-response", lambda: client.query(QUERY))
        server.script([Reply(RESULT, stall_after=10)])
        client.timeout = 0.05
        texts.failure(f"{kind} time limit", lambda: client.query(QUERY))
        client.timeout = None
        server.release()
        with client.stream(QUERY) as stream:
            texts.add(f"repr of a {kind} stream", repr(stream))
            stream.read_all()
        client.close()
    for kind, client in clients_with_secrets(server.host, refusing_port):
        texts.failure(f"{kind} refused connection", client.connect)
        texts.add(f"repr of a {kind} client without a server", repr(client))


def test_no_exception_text_repr_warning_or_log_holds_a_secret(checking, refusing_port, caplog):
    texts = Texts()
    caplog.set_level(logging.DEBUG)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        refused_settings(texts, checking.host, checking.port)
        failed_queries(texts, checking, refusing_port)
        client = korvelproto.Client(checking.host, checking.port, token=TOKEN).connect()
        client._native.set_remote_address("192.0.2.1")  # requests still reach the reference server
        client.query(QUERY)
    for warning in caught:
        texts.add(f"warning {warning.category.__name__}", str(warning.message))
    texts.add("log", caplog.text or "(no log)")
    assert any(w.category is korvelproto.InsecureCredentialsWarning for w in caught)
    assert len(texts.found) > 100
    assert texts.leaks() == []
    # The server did receive them: the secrets were really in use.
    sent = b"".join(checking.requests()).decode()
    assert all(secret in sent for secret in (TOKEN, HEADER_VALUE, BASIC_VALUE))


def run_command(*args: str, stdin: str = "") -> subprocess.CompletedProcess:
    env = {**os.environ, cli.PASSWORD_VARIABLE: PASSWORD, cli.TOKEN_VARIABLE: TOKEN}
    return subprocess.run([sys.executable, "-m", "korvelproto", *args], env=env, input=stdin,
                          capture_output=True, text=True, timeout=120, start_new_session=True)


def test_no_output_of_the_command_line_holds_a_secret(checking, refusing_port):
    port = str(checking.port)
    runs = {
        "forbidden user": run_command("--port", port, "--user", USER, QUERY),
        "accepted token": run_command("--port", port, "--token", QUERY),
        "accepted token, csv": run_command("--port", port, "--token", "--format", "csv", QUERY),
        "refused connection": run_command("--port", str(refusing_port), "--token", QUERY),
        "both kinds": run_command("--port", port, "--token", "--user", USER, QUERY),
        "user with a colon": run_command("--port", port, "--user", f"{USER}:", QUERY),
        "demo": run_command("--demo", "--user", USER),
        "shell refused": run_command("shell", "--port", port, "--user", USER, stdin=f"{QUERY};\n:graph\n"),
        "shell accepted": run_command("shell", "--port", port, "--token", stdin=f"{QUERY};\n"),
    }
    assert [name for name, done in runs.items() if done.returncode != 0] == [
        "forbidden user", "refused connection", "both kinds", "user with a colon"]
    assert "Server returned HTTP 403 Forbidden" in runs["forbidden user"].stderr
    assert "error: Server returned HTTP 403 Forbidden" in runs["shell refused"].stdout
    # The secret given with --user is the user's name; it may not show either (the prompt, which
    # names it, is written to the terminal only).
    leaks = [(name, secret) for name, done in runs.items() for secret in SECRETS
             if secret in done.stdout + done.stderr]
    assert leaks == []

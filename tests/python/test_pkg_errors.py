"""Errors of korvelproto: the native table of error kinds as the package's classes, the status table, and raising
them end to end."""

import pickle
import socket
import subprocess
import sys
import textwrap

import pytest

import _korvelproto
import korvelproto
from korvelproto import (FatalError, InternalError, InvalidSettingError, KorvelConnectionError, KorvelError,
                         ProtocolError, QueryError, QueryTimeoutError)
from korvelproto.errors import ERROR_KINDS, STATUS_CODES
from korvelproto.testing import Column, Kind, Status, TypeCode, error_response, result_response

NATIVE_KINDS = _korvelproto.ERROR_KINDS
ALIASES = {"InternalError": "FatalError"}  # earlier names, kept for code written for them
# The built-in classes that kinds derive from besides their base kind.
BUILTINS = {"KorvelError": RuntimeError, "InvalidSettingError": ValueError, "ParameterError": ValueError,
            "QueryTimeoutError": TimeoutError, "PoolTimeoutError": TimeoutError}


def test_errors_py_lists_exactly_the_classes_of_the_native_table():
    listed = [name for name in korvelproto.errors.__all__ if isinstance(getattr(korvelproto.errors, name), type)]
    assert sorted(set(listed) - set(ALIASES)) == sorted(name for name, _, _, _ in NATIVE_KINDS)
    for name, _, _, _ in NATIVE_KINDS:
        assert getattr(korvelproto.errors, name) is getattr(_korvelproto, name)
        assert getattr(korvelproto, name) is getattr(_korvelproto, name)
    for alias, name in ALIASES.items():
        assert getattr(korvelproto, alias) is getattr(korvelproto.errors, alias) is getattr(_korvelproto, name)
    assert set(korvelproto.errors.__all__) <= set(korvelproto.__all__)
    assert list(ERROR_KINDS) == [(getattr(_korvelproto, name), code, meaning)
                                 for name, _, code, meaning in NATIVE_KINDS]


@pytest.mark.parametrize("name, base", [kind[:2] for kind in NATIVE_KINDS], ids=[kind[0] for kind in NATIVE_KINDS])
def test_each_class_derives_from_its_rows_base_and_its_builtin(name, base):
    cls = getattr(_korvelproto, name)
    bases = ((getattr(_korvelproto, base),) if base else ()) + ((BUILTINS[name],) if name in BUILTINS else ())
    assert cls.__bases__ == bases
    assert issubclass(cls, KorvelError) and issubclass(cls, RuntimeError)
    assert cls.__module__ == "_korvelproto" and cls.__doc__


def test_a_bad_setting_is_a_korvel_error_and_a_value_error_and_a_timeout_also_a_timeout_error():
    assert issubclass(InvalidSettingError, KorvelError) and issubclass(InvalidSettingError, ValueError)
    assert not issubclass(InvalidSettingError, TypeError)
    assert issubclass(QueryTimeoutError, KorvelConnectionError) and issubclass(QueryTimeoutError, TimeoutError)


def test_the_earlier_name_of_fatal_error_is_the_same_class():
    assert InternalError is FatalError
    assert FatalError.__name__ == "FatalError"


def test_status_table_is_the_native_one_and_the_servers():
    assert STATUS_CODES == {name: code for code, name in enumerate(_korvelproto.QUERY_STATUS_NAMES)}
    assert STATUS_CODES == {status.name: int(status) for status in Status}
    assert list(STATUS_CODES) == ["OK", "GRAPH_NOT_FOUND", "PARSE_ERROR", "ANALYZE_ERROR", "PLAN_ERROR",
                                  "EXEC_ERROR", "COMMIT_NOT_FOUND", "COMMIT_NOT_LOADED", "CHANGE_NOT_FOUND"]


def test_package_code_raises_the_classes_with_a_text_of_its_own():
    with pytest.raises(ProtocolError, match="^rows differ$"):
        raise ProtocolError("rows differ")


# End to end: the wrapper raises the typed errors from real module failures.

def _closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_unreachable_server_raises_connection_error_caught_as_runtime_error():
    port = _closed_port()
    with pytest.raises(RuntimeError) as caught:
        korvelproto.connect("127.0.0.1", port)
    assert type(caught.value) is KorvelConnectionError
    assert str(caught.value).startswith(f"Failed to connect to 127.0.0.1:{port}: ")


def test_unresolvable_host_raises_connection_error():
    with pytest.raises(KorvelConnectionError, match="^Failed to resolve remote address no-such-host.invalid: "):
        korvelproto.connect("no-such-host.invalid", 80)


def test_invalid_commit_hash_raises_invalid_setting_error():
    with pytest.raises(KorvelError) as caught:
        korvelproto.Client("127.0.0.1", 1, commit="xyz")
    assert (type(caught.value), str(caught.value)) == (InvalidSettingError, "Invalid commit hash: Invalid hash value")


@pytest.mark.parametrize("status", [status for status in Status if status != Status.OK])
def test_server_status_raises_query_error(server, status):
    server.add_result("q", error_response(status, f"text of {status.name}"))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(QueryError) as caught:
            client.query("q")
    error = caught.value
    assert (str(error), error.status, error.code, error.server_message) == (
        f"{status.name}: text of {status.name}", status.name, int(status), f"text of {status.name}")


@pytest.mark.parametrize("code, text, message", [
    (9, "newer failure", "UNKNOWN_STATUS(9): newer failure"),
    (200, "", "UNKNOWN_STATUS(200): "),
])
def test_a_status_without_a_name_raises_query_error_with_its_code(server, code, text, message):
    server.add_result("q", error_response(code, text))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(QueryError) as caught:
            client.query("q")
    error = caught.value
    assert (str(error), error.status, error.code, error.server_message) == (message, "UNKNOWN_STATUS", code, text)


def test_a_query_error_survives_pickling_with_its_attributes(server):
    server.add_result("q", error_response(Status.PARSE_ERROR, "bad token"))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(QueryError) as caught:
            client.query("q")
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (type(copy), str(copy), copy.status, copy.code, copy.server_message) == (
        QueryError, "PARSE_ERROR: bad token", "PARSE_ERROR", 2, "bad token")


# tblib's pickling support, which Dask's distributed installs for every exception class when it
# is imported, rebuilds an error whose reduction is one of Python's own through a base's __new__.
UNDER_TBLIB = textwrap.dedent("""
    import copy, pickle, sys
    import tblib.pickling_support
    from korvelproto.errors import ERROR_KINDS
    tblib.pickling_support.install()
    for kind in ERROR_KINDS:
        error = kind.error("the text")
        error.status = "EXEC_ERROR"
        for rebuilt in (pickle.loads(pickle.dumps(error)), copy.copy(error)):
            assert (type(rebuilt), str(rebuilt), rebuilt.status) == (kind.error, "the text", "EXEC_ERROR"), rebuilt
    print(len(ERROR_KINDS))
""")


def test_every_class_survives_pickle_and_copy_with_tblibs_pickling_installed():
    done = subprocess.run([sys.executable, "-c", UNDER_TBLIB], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, str(len(ERROR_KINDS)), "")


def test_malformed_response_raises_protocol_error(server):
    server.add_result("q", b"HTTP/1.1 503 Busy\r\n\r\n")
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(ProtocolError, match="^Server returned HTTP 503$"):
            client.query("q")


def test_connection_closed_mid_response_raises_connection_error(server):
    response = result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, list(range(100)))]])
    server.add_result("q", response, close_after=len(response) // 2)
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(KorvelConnectionError, match="^Connection closed mid-chunk$"):
            client.query("q")


def test_identifier_list_column_raises_protocol_error(server):
    server.add_result("q", result_response([[Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[1, 2]])]]))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(ProtocolError, match="^Can not check result for column of kind 270$"):
            client.query("q")

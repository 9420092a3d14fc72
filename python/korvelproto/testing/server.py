"""Controller of the reference server, which runs in a process of its own on 127.0.0.1."""

import os
import signal
import socket
import subprocess
import sys
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from multiprocessing.connection import Connection
from typing import Any, Iterable, Mapping

from .certificates import CertificateFiles
from .reply import Reply

_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ReferenceServer:
    """A protocol server on 127.0.0.1 that answers requests with canned response bytes.

    ``host`` ("127.0.0.1") and ``port`` (int) or ``port_text`` (str) give its address.
    It runs in a child process of its own, so that nothing the client does to its process (signals,
    fork, a stuck thread) reaches the server, and the reverse. It is started by
    the constructor and stopped by ``stop()`` or at the end of a ``with`` block (and, failing
    both, when the object is collected or the caller exits). Its process runs in a session of its
    own, so a Ctrl-C at the terminal reaches only the caller, whose stop ends the server:

    >>> from korvelproto import connect
    >>> from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response
    >>> with ReferenceServer() as server:
    ...     server.add_result("RETURN 1 AS x", result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]]))
    ...     with connect(server.host, server.port) as client:
    ...         client.query("RETURN 1 AS x")["data"]["x"].tolist()
    [1]

    Each request is read by its head and its Content-Length and answered on the same connection,
    which stays open for further requests (keep-alive); any number of connections may be open.
    The answer to a request is, in this order of precedence: the next scripted reply
    (``script``), the reply added for exactly this body (``add_result``, or ``add_results`` for
    many), the default reply (``set_default``), or else a response with a PROTOCOL_ERROR packet
    naming the query.

    With ``tls`` (a ``CertificateFiles``, see ``testing.certificates``) every connection speaks
    TLS with that certificate; with ``tls_client_ca_file`` too, the server asks for a client
    certificate signed by that CA and ends a handshake without one.

    Fault options (see ``Reply``) can be given as keywords to ``add_result`` and ``set_default``,
    or per item of ``script`` and ``add_results`` by passing ``Reply`` objects. Failures of the server process are
    raised as ``RuntimeError``.

    With ``require_auth`` (the accepted values of the Authorization header, such as
    "Basic dTpw" or "Bearer t") a request without one of them is answered "HTTP/1.1 401
    Unauthorized", and one whose value is in ``forbidden_auth`` "HTTP/1.1 403 Forbidden", before
    any configured reply is chosen; the connection stays open, and the request is recorded.
    Without it (the default) no header is looked at.
    """

    host = "127.0.0.1"

    def __init__(self, start_timeout: float = 30.0, call_timeout: float = 60.0,
                 require_auth: Iterable[str] | None = None, forbidden_auth: Iterable[str] = (), *,
                 tls: "CertificateFiles | None" = None, tls_client_ca_file: str | None = None) -> None:
        self._call_timeout = call_timeout
        self._stop: weakref.finalize | None = None
        try:
            # A Ctrl-C while the process starts arrives once its stop is in place, never between.
            with _interrupts_held():
                self._start_process()
            self.port: int = self._answer(start_timeout)
            if tls is not None:
                self._call("use_tls", tls.cert_file, tls.key_file, tls_client_ca_file)
            if require_auth is not None:
                self._call("require_auth", frozenset(require_auth), frozenset(forbidden_auth))
        except BaseException:  # KeyboardInterrupt during the start included
            if self._stop is not None:
                self.stop()
            raise

    def _start_process(self) -> None:
        ours, theirs = socket.socketpair()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [_PACKAGE_ROOT, env.get("PYTHONPATH")]))
        with theirs:
            # A session of its own: the terminal's Ctrl-C (SIGINT to the foreground process group)
            # reaches only the caller, which stops the server; the server never prints a traceback
            # of its own for it, and still ends when the caller's end of the socket pair closes.
            process = subprocess.Popen(
                [sys.executable, "-m", "korvelproto.testing.server_process", str(theirs.fileno())],
                pass_fds=(theirs.fileno(),), env=env, stdin=subprocess.DEVNULL, start_new_session=True)
        self._process = process
        self._control = Connection(ours.detach())
        self._stop = weakref.finalize(self, _stop_process, process, self._control)

    @property
    def port_text(self) -> str:
        """The port as text, the form the client takes."""
        return str(self.port)

    def add_result(self, query: str | bytes, response: bytes, **faults: Any) -> None:
        """Answers requests whose body is exactly ``query`` with ``response``."""
        self._call("add_result", _as_bytes(query), Reply(response, **faults))

    def add_results(self, replies: Mapping[str | bytes, bytes | Reply]) -> None:
        """``add_result`` for many queries at once: each query's body is answered with its reply."""
        self._call("add_results", {_as_bytes(query): reply if isinstance(reply, Reply) else Reply(reply)
                                   for query, reply in replies.items()})

    def set_default(self, response: bytes | None, **faults: Any) -> None:
        """Answers requests that nothing else matches with ``response`` (``None`` removes it)."""
        self._call("set_default", None if response is None else Reply(response, **faults))

    def script(self, responses: Iterable[bytes | Reply]) -> None:
        """Answers the next requests, whatever their bodies, with these responses in order."""
        replies = [item if isinstance(item, Reply) else Reply(item) for item in responses]
        self._call("script", replies)

    def requests(self) -> list[bytes]:
        """The complete requests received so far (head and body, as sent), oldest first."""
        return self._call("requests")

    def wait_for_requests(self, count: int, timeout: float = 60.0) -> None:
        """Returns once the server has received ``count`` requests since the last ``clear()``: the
        moment a client is waiting for their answers. RuntimeError when fewer came within ``timeout``."""
        received = self._call("wait_for_requests", count, timeout, waits=timeout)
        if received < count:
            raise RuntimeError(f"reference server received {received} of {count} requests within {timeout} s")

    def clear(self) -> None:
        """Forgets every reply configured and every request recorded; releases stalled replies."""
        self._call("clear")

    def closed_connections(self) -> int:
        """How many connections the server has closed (after ``close_after``, a reset or the peer's close)."""
        return self._call("closed")

    def connections(self) -> int:
        """How many connections the server has accepted so far."""
        return self._call("connections")

    def release(self) -> None:
        """Lets every connection stalled by ``stall_after`` send the rest of its response."""
        self._call("release")

    def stop(self) -> None:
        """Closes every connection and ends the server process. Calling it again does nothing."""
        if self._stop is not None:
            self._stop()

    def __enter__(self) -> "ReferenceServer":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _call(self, command: str, *args: Any, waits: float = 0.0) -> Any:
        """The server's answer to a command, which may take ``waits`` seconds beyond the call timeout."""
        if self._stop is None or not self._stop.alive:
            raise RuntimeError("reference server is stopped")
        try:
            self._control.send((command, args))
        except OSError as error:
            raise RuntimeError(f"reference server is gone: {error}") from error
        return self._answer(self._call_timeout + waits)

    def _answer(self, timeout: float) -> Any:
        try:
            if not self._control.poll(timeout):
                raise RuntimeError(f"reference server did not answer within {timeout} s")
            outcome, value = self._control.recv()
        except (EOFError, OSError) as error:
            raise RuntimeError(f"reference server is gone (exit code {self._exit_code()})") from error
        if outcome != "ok":
            raise RuntimeError(f"reference server failed: {value}")
        return value

    def _exit_code(self) -> int | None:
        try:
            return self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return None


@contextmanager
def _interrupts_held() -> Iterator[None]:
    """A Ctrl-C during the block is delivered when it ends, as the signal's own handler would have.

    Only the main thread raises KeyboardInterrupt, so only there is anything to hold: SIGINT is
    recorded meanwhile (whichever thread the system delivers it to) and raised again afterwards.
    """
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        yield  # no KeyboardInterrupt here, or a handler not set from Python, which stays as it is
        return
    arrived: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: arrived.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if arrived:
            signal.raise_signal(signal.SIGINT)


def _stop_process(process: subprocess.Popen, control: Connection) -> None:
    """Asks the server to stop and collects it; killed when it does not stop or the wait is interrupted."""
    try:
        control.send(("stop", ()))
        process.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        pass  # already gone, or stuck: killed below
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        control.close()


def _as_bytes(text: str | bytes) -> bytes:
    return text.encode() if isinstance(text, str) else bytes(text)

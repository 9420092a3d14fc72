"""The reference server's own process: accepts connections, answers requests, obeys its controller.

Started by ``ReferenceServer`` as ``python -m korvelproto.testing.server_process FD`` where FD is
its end of a socket pair to the controller. Messages on it are pickled ``(command, args)``
tuples; each is answered with ``("ok", value)`` or ``("error", text)``. The process stops on the
"stop" command or when the controller's end closes.
"""

import selectors
import socket
import ssl
import struct
import sys
import threading
from multiprocessing.connection import Connection

from .reply import Reply
from .response import protocol_error_response

_MAX_HEAD = 64 * 1024
_ANSWERED_LATER = object()  # a command's value when a thread of its own answers the controller


class _State:
    """Configuration and records shared by the connection threads, guarded by one lock."""

    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.canned: dict[bytes, Reply] = {}
        self.default: Reply | None = None
        self.scripted: list[Reply] = []
        self.requests: list[bytes] = []
        self.connections = 0
        self.closed = 0
        self.release_generation = 0
        self.stopping = False
        # The Authorization values accepted and those answered 403; None: no check.
        self.accepted_auth: frozenset[bytes] | None = None
        self.forbidden_auth: frozenset[bytes] = frozenset()

    def record_and_choose(self, raw_request: bytes, body: bytes) -> tuple[Reply, int]:
        """The reply to a request, and the release count when it was recorded: a release that comes
        after a controller saw the request ends the reply's stall, however late the stall starts."""
        with self.lock:
            self.requests.append(raw_request)
            self.lock.notify_all()
            generation = self.release_generation
            refusal = self._auth_refusal(raw_request)
            if refusal is not None:
                return refusal, generation
            if self.scripted:
                return self.scripted.pop(0), generation
            reply = self.canned.get(body, self.default)
        if reply is None:
            return Reply(protocol_error_response(b"no response configured for query: " + body)), generation
        return reply, generation

    def _auth_refusal(self, raw_request: bytes) -> Reply | None:
        """The 401 or 403 answer to a request whose credentials the server does not accept, else None."""
        if self.accepted_auth is None:
            return None
        value = _header_value(raw_request[:raw_request.find(b"\r\n\r\n")], b"authorization")
        if value in self.forbidden_auth:
            return Reply(_status_response(b"403 Forbidden", b""))
        if value not in self.accepted_auth:
            return Reply(_status_response(b"401 Unauthorized", b'WWW-Authenticate: Basic realm="korvel"\r\n'))
        return None

    def wait_for_release(self, seconds: float | None, generation: int) -> None:
        """Waits until a release later than `generation`, the server's stop or `seconds`."""
        with self.lock:
            self.lock.wait_for(
                lambda: self.release_generation != generation or self.stopping, timeout=seconds)


class _RequestReader:
    """Reads requests off one connection by their head and Content-Length."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._buffer = bytearray()

    def next_request(self) -> tuple[bytes, bytes] | None:
        """The next (raw request, body); None when the peer closed or sent an unreadable head."""
        head_end = self._read_head()
        if head_end is None:
            return None
        body_length = _content_length(bytes(self._buffer[:head_end]))
        if body_length is None:
            return None
        total = head_end + 4 + body_length
        while len(self._buffer) < total:
            if not self._receive():
                return None
        raw = bytes(self._buffer[:total])
        del self._buffer[:total]
        return raw, raw[head_end + 4:]

    def _read_head(self) -> int | None:
        searched = 0
        while (end := self._buffer.find(b"\r\n\r\n", searched)) < 0:
            if len(self._buffer) > _MAX_HEAD:
                return None
            # A terminator may straddle the old end and the new bytes.
            searched = max(0, len(self._buffer) - 3)
            if not self._receive():
                return None
        return end

    def _receive(self) -> bool:
        data = self._sock.recv(1 << 20)
        self._buffer += data
        return bool(data)


def _content_length(head: bytes) -> int | None:
    """The body length a head announces (0 without the header); None when it is not a number."""
    value = _header_value(head, b"content-length")
    if value is None:
        return 0
    return int(value) if value.isdigit() else None


def _header_value(head: bytes, lower_name: bytes) -> bytes | None:
    """The value of the head's first header of this name (case ignored), without blanks around it."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == lower_name:
            return value.strip()
    return None


def _status_response(status: bytes, headers: bytes) -> bytes:
    """A response of this status whose plain text body is the status itself, not protocol data."""
    return (b"HTTP/1.1 " + status + b"\r\n" + headers + b"Content-Type: text/plain\r\nContent-Length: " +
            str(len(status)).encode() + b"\r\n\r\n" + status)


class _Server:
    def __init__(self, control: Connection) -> None:
        self._control = control
        self._state = _State()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._open: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self._tls: ssl.SSLContext | None = None

    def run(self) -> None:
        self._control.send(("ok", self._listener.getsockname()[1]))
        selector = selectors.DefaultSelector()
        selector.register(self._listener, selectors.EVENT_READ)
        selector.register(self._control.fileno(), selectors.EVENT_READ)
        try:
            while not self._state.stopping:
                for key, _ in selector.select():
                    if key.fileobj is self._listener:
                        self._accept()
                    else:
                        self._handle_control()
        finally:
            self._shut_down()

    def _accept(self) -> None:
        sock, _ = self._listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._state.lock:
            self._state.connections += 1
            self._open.add(sock)
        thread = threading.Thread(target=self._serve_connection, args=(sock,), daemon=True)
        self._threads.append(thread)
        thread.start()

    def _handle_control(self) -> None:
        try:
            command, args = self._control.recv()
        except (EOFError, OSError):
            self._state.stopping = True
            return
        try:
            value = getattr(self, "_cmd_" + command)(*args)
        except Exception as error:  # reported to the controller, which raises it there
            self._control.send(("error", f"{type(error).__name__}: {error}"))
        else:
            if value is not _ANSWERED_LATER:
                self._control.send(("ok", value))

    def _cmd_wait_for_requests(self, count: int, seconds: float) -> object:
        # Answered from a thread, so that this loop goes on accepting the connections that bring them.
        threading.Thread(target=self._answer_when_requested, args=(count, seconds), daemon=True).start()
        return _ANSWERED_LATER

    def _answer_when_requested(self, count: int, seconds: float) -> None:
        with self._state.lock:
            self._state.lock.wait_for(lambda: len(self._state.requests) >= count or self._state.stopping,
                                      timeout=seconds)
            received = len(self._state.requests)
        self._control.send(("ok", received))

    def _cmd_add_result(self, query: bytes, reply: Reply) -> None:
        with self._state.lock:
            self._state.canned[query] = reply

    def _cmd_add_results(self, replies: dict[bytes, Reply]) -> None:
        with self._state.lock:
            self._state.canned.update(replies)

    def _cmd_set_default(self, reply: Reply | None) -> None:
        with self._state.lock:
            self._state.default = reply

    def _cmd_script(self, replies: list[Reply]) -> None:
        with self._state.lock:
            self._state.scripted.extend(replies)

    def _cmd_requests(self) -> list[bytes]:
        with self._state.lock:
            return list(self._state.requests)

    def _cmd_clear(self) -> None:
        with self._state.lock:
            self._state.canned.clear()
            self._state.default = None
            self._state.scripted.clear()
            self._state.requests.clear()
        self._cmd_release()

    def _cmd_connections(self) -> int:
        with self._state.lock:
            return self._state.connections

    def _cmd_closed(self) -> int:
        with self._state.lock:
            return self._state.closed

    def _cmd_release(self) -> None:
        with self._state.lock:
            self._state.release_generation += 1
            self._state.lock.notify_all()

    def _cmd_use_tls(self, cert_file: str, key_file: str, client_ca_file: str | None) -> None:
        """Later connections speak TLS with this certificate; with a client CA they need a client
        certificate that it signed."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        if client_ca_file is not None:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(client_ca_file)
        self._tls = context

    def _cmd_require_auth(self, accepted: frozenset[str], forbidden: frozenset[str]) -> None:
        with self._state.lock:
            self._state.accepted_auth = frozenset(value.encode() for value in accepted)
            self._state.forbidden_auth = frozenset(value.encode() for value in forbidden)

    def _cmd_stop(self) -> None:
        self._state.stopping = True

    def _serve_connection(self, sock: socket.socket) -> None:
        try:
            sock = self._speak_tls(sock) if self._tls is not None else sock
        except (ssl.SSLError, OSError):
            self._close(sock)  # a refused handshake: the client reports it
            return
        reader = _RequestReader(sock)
        try:
            while (request := reader.next_request()) is not None:
                if not self._send_reply(sock, *self._state.record_and_choose(*request)):
                    return
        except OSError:
            pass  # the peer went away or the server is stopping
        finally:
            self._close(sock)

    def _speak_tls(self, sock: socket.socket) -> socket.socket:
        assert self._tls is not None
        tls_sock = self._tls.wrap_socket(sock, server_side=True)
        with self._state.lock:
            self._open.discard(sock)
            self._open.add(tls_sock)
        return tls_sock

    def _send_reply(self, sock: socket.socket, reply: Reply, generation: int) -> bool:
        """Sends the reply with its faults; False when the connection must end afterwards."""
        data = memoryview(reply.data)
        limit = len(data) if reply.close_after is None else min(reply.close_after, len(data))
        position = 0
        if reply.stall_after is not None and reply.stall_after < limit:
            position = reply.stall_after
            _send(sock, data[:position], reply.one_byte_per_write)
            self._state.wait_for_release(reply.stall_seconds, generation)
            if self._state.stopping:
                return False
        _send(sock, data[position:limit], reply.one_byte_per_write)
        while reply.endless is not None and not self._state.stopping:
            sock.sendall(reply.endless)
        if reply.reset:
            # Linger 0 makes close() abort the connection with RST instead of FIN.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return reply.close_after is None and not reply.reset

    def _close(self, sock: socket.socket) -> None:
        sock.close()
        with self._state.lock:
            self._open.discard(sock)
            self._state.closed += 1

    def _shut_down(self) -> None:
        with self._state.lock:
            self._state.stopping = True
            self._state.lock.notify_all()
            open_sockets = list(self._open)
        self._listener.close()
        for sock in open_sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed by its thread
        for thread in self._threads:
            thread.join(timeout=5)


def _send(sock: socket.socket, data: memoryview, one_byte_per_write: bool) -> None:
    if not one_byte_per_write:
        sock.sendall(data)
        return
    for index in range(len(data)):
        sock.sendall(data[index:index + 1])


def main() -> None:
    try:
        _Server(Connection(int(sys.argv[1]))).run()
    except (BrokenPipeError, ConnectionResetError):
        pass  # the controller went away (as an interrupted caller may): no one is left to answer


if __name__ == "__main__":
    main()

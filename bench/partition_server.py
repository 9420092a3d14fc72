"""A server for the partitioned read benchmark that gives every connection a process of its own.

One dispatcher process accepts on 127.0.0.1 and hands each connection's descriptor (SCM_RIGHTS) to
the next of its worker processes, in turn; a worker answers each request on it, by its body, with
canned response bytes sent by ``sendall`` from memory it shares with the others (the responses are
built before the processes fork, and never written again). So k connections of one read land in k
processes, and none waits for another's interpreter lock: the reference server is one Python
process for all connections.
"""

import multiprocessing
import os
import socket
import threading

_MAX_HEAD = 64 * 1024


class PartitionServer:
    """``processes`` worker processes behind one port, answering each body in ``responses``."""

    def __init__(self, responses: dict[bytes, bytes], processes: int) -> None:
        context = multiprocessing.get_context("fork")
        listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.host, self.port = "127.0.0.1", listener.getsockname()[1]
        ends = [socket.socketpair() for _ in range(processes)]
        self._workers = [context.Process(target=_work, args=(theirs, responses), daemon=True)
                         for _, theirs in ends]
        for worker in self._workers:
            worker.start()
        self._dispatcher = context.Process(target=_dispatch, args=(listener, [ours for ours, _ in ends]),
                                           daemon=True)
        self._dispatcher.start()
        listener.close()
        for ours, theirs in ends:
            ours.close()
            theirs.close()

    @property
    def worker_pids(self) -> list[int]:
        return [worker.pid for worker in self._workers if worker.pid is not None]

    def stop(self) -> None:
        for process in [self._dispatcher, *self._workers]:
            process.terminate()
        for process in [self._dispatcher, *self._workers]:
            process.join()

    def __enter__(self) -> "PartitionServer":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def cpu_seconds(pid: int) -> float:
    """User plus system time of a process so far (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _dispatch(listener: socket.socket, workers: list[socket.socket]) -> None:
    turn = 0
    while True:
        connection, _ = listener.accept()
        socket.send_fds(workers[turn % len(workers)], [b"c"], [connection.fileno()])
        connection.close()
        turn += 1


def _work(control: socket.socket, responses: dict[bytes, bytes]) -> None:
    while True:
        _, fds, _, _ = socket.recv_fds(control, 1, 1)
        if not fds:
            return
        connection = socket.socket(fileno=fds[0])
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=_serve, args=(connection, responses), daemon=True).start()


def _serve(connection: socket.socket, responses: dict[bytes, bytes]) -> None:
    buffer = bytearray()
    with connection:
        while (body := _next_body(connection, buffer)) is not None:
            connection.sendall(memoryview(responses[body]))


def _next_body(connection: socket.socket, buffer: bytearray) -> bytes | None:
    """The body of the next request, by its head's Content-Length; None once the peer closed."""
    while (end := buffer.find(b"\r\n\r\n")) < 0:
        if len(buffer) > _MAX_HEAD or not _receive(connection, buffer):
            return None
    head = bytes(buffer[:end]).lower()
    start = head.find(b"content-length:")
    length = int(head[start + 15:].split(b"\r\n", 1)[0]) if start >= 0 else 0
    total = end + 4 + length
    while len(buffer) < total:
        if not _receive(connection, buffer):
            return None
    body = bytes(buffer[end + 4:total])
    del buffer[:total]
    return body


def _receive(connection: socket.socket, buffer: bytearray) -> bool:
    data = connection.recv(1 << 16)
    buffer += data
    return bool(data)

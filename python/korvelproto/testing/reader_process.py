"""The process of an ``IsolatedReader``: reads responses three ways as its controller asks.

Started as ``python -m korvelproto.testing.reader_process FD HOST PORT TIMEOUT``, where FD is its
end of a socket pair to the controller. It answers each ``("read", cypher)`` with a ``("begin",
call)`` message before each call and then ``("outcomes", [Outcome, ...])``; each call runs on a new
connection, so that nothing one reading leaves on a connection reaches the next. It stops on
"stop" or when the controller's end closes. A crash shows on stderr with the Python stack
(``faulthandler``).
"""

import faulthandler
import sys
from multiprocessing.connection import Connection

from ..client import Client
from .three_reads import read_three_ways


def serve(control: Connection, client: Client) -> None:
    while True:
        try:
            command, cypher = control.recv()
        except EOFError:
            return
        if command == "stop":
            return

        def begin(call: str) -> None:
            control.send(("begin", call))
            client.connect()

        control.send(("outcomes", read_three_ways(client, cypher, begin)))


def main() -> None:
    faulthandler.enable()
    fd, host, port, timeout = sys.argv[1:]
    control = Connection(int(fd))
    with Client(host, port, timeout=float(timeout)) as client:
        control.send(("ready", None))
        serve(control, client)


if __name__ == "__main__":
    main()

"""What the tests of Pool and AsyncPool share: replies of the reference server, a clock of the
test's own, and the wait for an event."""

import time

from korvelproto.testing import OK_HEAD, Column, Kind, TypeCode, result_response

STALL_AFTER = len(OK_HEAD) + 4  # inside the first chunk size line: the query waits for the release


def numbers(*values: int) -> bytes:
    return result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, list(values))]])


def values(client, cypher: str) -> list[int]:
    return client.query(cypher)["data"]["n"].tolist()


class FakeClock:
    """The pool's clock, moved by the test: lifetimes pass without waiting for them."""

    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def wait_for(condition, timeout: float = 30.0) -> None:
    """Waits until condition() holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the awaited event did not happen"
        time.sleep(0.005)

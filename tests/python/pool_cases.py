"""What the tests of Pool and AsyncPool share: replies of the reference server, a clock of the
test's own, and the wait for an event."""

import time

from korvelproto.testing import OK_HEAD, Column, Kind, Reply, Status, TypeCode, error_response, result_response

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


def borrower_replies(stalled_kind: str, borrowers: int = 64, rounds: int = 5) -> tuple[dict[str, Reply], dict[str, str]]:
    """The queries of many borrowers, each round's of its own kind: "ok", "rejected" (the server's
    error), "broken" (the connection closed mid-response), "raised" (the borrower's block raises) or
    ``stalled_kind`` (a response that stalls, for the borrower to end); their replies and kinds."""
    kinds = ("ok", "rejected", "broken", "raised", stalled_kind)
    replies, expected = {}, {}
    for borrower in range(borrowers):
        for n in range(rounds):
            query, kind = f"q {borrower} {n}", kinds[(borrower + n) % 9 % len(kinds)]
            response = numbers(borrower * 1000 + n)
            replies[query] = {"rejected": Reply(error_response(Status.EXEC_ERROR, "no")),
                              "broken": Reply(response, close_after=len(response) // 2),
                              stalled_kind: Reply(response, stall_after=STALL_AFTER)}.get(kind, Reply(response))
            expected[query] = kind
    return replies, expected

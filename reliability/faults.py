"""Fault injection against the reference server: the representative response cut at a byte offset,
reset, stalled (ended by the server or by Ctrl-C) or delivered one byte per write. Each case must end
in the right result or in a KorvelConnectionError with the text the cut predicts, never in a crash, a
hang or a wrong result, and the next query after reconnecting must return the right rows."""

import time
from dataclasses import dataclass, field

from _korvelproto import KorvelConnectionError, KorvelProtoClient
from korvelproto.testing import ReferenceServer, Reply

from interrupter import Interrupter
from workload import QUERY, REPRESENTATIVE, REPRESENTATIVE_EXPECTED, cut_message, difference, framing

REGIONS = framing(REPRESENTATIVE)
SIZE = len(REPRESENTATIVE)
ALL_OFFSETS = range(SIZE + 1)
KINDS = ("cut", "reset", "stall", "ctrl-c", "byte-per-write")


def sampled_offsets(step: int, edges: bool = True) -> list[int]:
    """Every step-th offset and the end; with ``edges`` also the first and last byte of every
    region of the framing, so that every boundary is hit whatever the step."""
    chosen = set(range(0, SIZE + 1, step)) | {SIZE}
    if edges:
        chosen |= {edge for region in REGIONS for edge in (region.start, region.end - 1)}
    return sorted(chosen)


@dataclass
class Tally:
    """What the cases of one kind ended in."""

    cases: int = 0
    results: int = 0
    errors: dict[str, int] = field(default_factory=dict)
    problems: list[str] = field(default_factory=list)
    latencies: list[float] = field(default_factory=list)
    seconds: float = 0.0


class FaultRunner:
    """Runs fault cases with one client against one reference server."""

    def __init__(self, server: ReferenceServer, interrupter: Interrupter | None = None,
                 stall_seconds: float = 0.01, interrupt_delay: float = 0.1, tls_ca_file: str | None = None) -> None:
        """With ``tls_ca_file`` the client speaks TLS to the server (which must too), trusting that CA."""
        self._server = server
        self._interrupter = interrupter
        self._stall_seconds = stall_seconds
        self._interrupt_delay = interrupt_delay
        self._client = KorvelProtoClient(server.host, server.port_text)
        if tls_ca_file is not None:
            self._client.set_tls(True, ca_file=tls_ca_file)
        self._client.connect()

    def run(self, kind: str, offsets) -> Tally:
        tally = Tally()
        started = time.monotonic()
        if kind == "ctrl-c":
            offsets = [offset for offset in offsets if offset < SIZE]  # a stall needs bytes left to send
        for offset in offsets:
            tally.cases += 1
            problem = self._one_case(kind, offset, tally)
            if problem:
                tally.problems.append(f"{kind} at {offset}: {problem}")
        tally.seconds = time.monotonic() - started
        return tally

    def _one_case(self, kind: str, offset: int, tally: Tally) -> str | None:
        if kind == "ctrl-c":
            return self._interrupted_stall(offset, tally)
        reply, expected = self._reply(kind, offset)
        self._server.script([reply])
        try:
            result = self._client.query(QUERY)
        except Exception as error:
            message = str(error)
            tally.errors[message] = tally.errors.get(message, 0) + 1
            if type(error) is not KorvelConnectionError or message != expected:
                return f"{type(error).__name__} {message!r}, expected {_describe(expected)}"
            if self._client.is_connected():
                return "the connection stayed open after the failure"
        else:
            tally.results += 1
            if expected is not None:
                return f"a result, expected {_describe(expected)}"
            wrong = difference(result, REPRESENTATIVE_EXPECTED)
            if wrong:
                return wrong
            if kind == "stall" or (kind == "byte-per-write" and offset == SIZE):
                # Nothing was cut, so the connection is still usable as it is.
                problem = self._next_query_is_right()
                if problem:
                    return "on the same connection: " + problem
        return self._next_query_is_right(reconnect=True)

    def _reply(self, kind: str, offset: int) -> tuple[Reply, str | None]:
        """The reply of one case and the error text it must raise (None: the right result)."""
        if kind == "cut":
            return Reply(REPRESENTATIVE, close_after=offset), cut_message(REGIONS, offset)
        if kind == "reset":
            return Reply(REPRESENTATIVE, close_after=offset, reset=True), cut_message(REGIONS, offset, reset=True)
        if kind == "stall":
            return Reply(REPRESENTATIVE, stall_after=offset, stall_seconds=self._stall_seconds), None
        if kind == "byte-per-write":
            close_after = offset if offset < SIZE else None
            return Reply(REPRESENTATIVE, close_after=close_after, one_byte_per_write=True), cut_message(REGIONS, offset)
        raise ValueError(f"unknown fault kind {kind!r}")

    def _interrupted_stall(self, offset: int, tally: Tally) -> str | None:
        """A stall that only Ctrl-C ends (the server would wait a minute)."""
        self._server.script([Reply(REPRESENTATIVE, stall_after=offset, stall_seconds=60)])
        try:
            latency = self._interrupter.time_to_interrupt(lambda: self._client.query(QUERY), self._interrupt_delay)
        except AssertionError as error:
            return str(error)
        finally:
            self._server.release()
        tally.latencies.append(latency)
        tally.errors["KeyboardInterrupt"] = tally.errors.get("KeyboardInterrupt", 0) + 1
        if self._client.is_connected():
            return "the connection stayed open after Ctrl-C"
        return self._next_query_is_right(reconnect=True)

    def _next_query_is_right(self, reconnect: bool = False) -> str | None:
        if reconnect:
            self._client.connect()
        self._server.script([REPRESENTATIVE])
        try:
            return difference(self._client.query(QUERY), REPRESENTATIVE_EXPECTED, "next result")
        except RuntimeError as error:
            return f"next query failed: {error}"


def _describe(expected: str | None) -> str:
    return "the result" if expected is None else repr(expected)

"""The rules of a connection pool, which ``Pool`` and ``aio.AsyncPool`` share: the idle clients and
the order they are reused in, the sizes, lifetimes, the memory budget of idle clients, when a
returned client is closed, the hand-over to waiting borrowers, the statistics and the fresh start
after ``fork()``. How a borrower waits, makes a client and closes one is the pools' own.

Every method takes the core's lock for a moment and never waits: a borrower that must wait queues
a ``Waiter``, to which a client (or the permit to make one) is handed directly, oldest waiter
first, so that no borrower arriving later takes it first.
"""

import dataclasses
import math
import os
import random
import threading
import weakref
from collections import deque
from collections.abc import Callable
from typing import Any, Generic, TypeVar, cast

from _korvelproto import KorvelProtoClient

from .client import Client
from .connection_settings import CONNECTION_FIELDS, ConnectionSettings, apply_settings, settings_of
from .errors import KorvelError, PoolTimeoutError
from .pool_limits import PoolLimits

C = TypeVar("C")

_JITTER = 0.1
"""A client's idle limit and lifetime are each cut by a random part of up to this fraction, so that
clients made together do not all expire together."""


@dataclasses.dataclass(frozen=True)
class PoolStats:
    """What a pool holds and has done since it was made (in a ``fork()`` child: since the fork)."""

    size: int
    """Clients open now: idle plus in use."""
    idle: int
    in_use: int
    """Clients lent to borrowers, or being connected for one."""
    waiting: int
    """Borrowers waiting for a client now."""
    borrows: int
    """Borrows that have ended: clients lent and given back."""
    waits: int
    """Borrowers that had to wait (those that then got a client, timed out or were interrupted)."""
    wait_seconds: float
    """The time all of them waited, in seconds."""
    longest_wait: float
    """The longest wait, in seconds."""
    timeouts: int
    """Waits that ended in ``PoolTimeoutError``."""
    errors: int
    """Clients closed on their return because their borrower failed: the block raised, or the client's
    last call failed (or was cancelled; so counts a server that closed the connection after it), or
    it has a stream left open or a call still running."""
    connect_errors: int
    """Connects that failed while making a client for a borrower."""
    made: int
    """Clients made so far."""
    closed: int
    """Clients closed so far (failed, expired, beyond the idle ones kept, or by ``close()``)."""


class Waiter:
    """A borrower queued for a client. Under the core's lock it is handed its grant (``grant``) and
    woken (``wake``, the pool's own way, which must not block)."""

    __slots__ = ("grant",)

    def __init__(self) -> None:
        self.grant: object = None

    def wake(self) -> None:
        raise NotImplementedError


class Permit:
    """The right to make one client for the pool, counted in its size from the moment it is granted."""

    __slots__ = ("generation",)

    def __init__(self, generation: int) -> None:
        self.generation = generation


class Entry(Generic[C]):
    """A client of the pool, the blocking ``Client`` it runs on (itself, for ``Pool``) with its
    native client, and its deadlines, on the pool's clock."""

    __slots__ = ("client", "blocking", "native", "generation", "expires_at", "idle_limit", "idle_since")

    def __init__(self, client: C, blocking: Client, generation: int, now: float, limits: PoolLimits) -> None:
        self.client = client
        self.blocking = blocking
        self.native: KorvelProtoClient = blocking._native
        self.generation = generation
        self.expires_at = now + _jittered(limits.lifetime_seconds)
        self.idle_limit = _jittered(limits.idle_seconds)
        self.idle_since = now

    def expiry(self, min_size_reached: bool) -> float:
        """When the client expires if it stays idle; its idle limit does not count while the pool
        holds no more than its ``min_size`` clients."""
        return self.expires_at if min_size_reached else min(self.expires_at, self.idle_since + self.idle_limit)


_CLOSED = object()  # the grant of a waiter woken by close()


class PoolCore(Generic[C]):
    """The state and rules of one pool of clients of type ``C``; ``blocking`` gives the blocking
    ``Client`` a client runs on."""

    # The state, which _start_anew makes.
    _lock: threading.Lock
    _inherited: list[Entry[C]]
    _idle: list[Entry[C]]  # the most recently used last
    _next_expiry: float
    _lent: int
    _waiters: deque[Waiter]
    _borrows: int
    _waits: int
    _timeouts: int
    _errors: int
    _connect_errors: int
    _made: int
    _closed_count: int
    _wait_seconds: float
    _longest_wait: float

    def __init__(self, settings: ConnectionSettings, limits: PoolLimits, blocking: Callable[[C], Client]) -> None:
        self.settings = settings
        self.limits = limits
        self._blocking = blocking
        # The settings every returned client is reset to: those a client made with them has, every
        # default spelled out (and a setting it cannot take refused now, not at the first borrow).
        self._reset_to = settings_of(settings.client())
        self._reuse_budget = cast(int, self._reset_to.reuse_bytes if limits.reuse_budget is None else limits.reuse_budget)
        self._closed = False
        self._generation = 0
        self._start_anew(inherited=[])
        _POOLS.add(self)

    # Borrowing

    def checkout(self, waiter: Callable[[], Waiter]) -> tuple["Entry[C] | Permit | Waiter", list[C]]:
        """A client to lend (the most recently used idle one), a permit to make one when there is
        room, or else a new ``waiter()``, queued; and the clients to close: idle ones that expired.
        A closed pool raises ``KorvelError``. Whatever is granted is used or ``release``d."""
        with self._lock:
            if self._closed:
                raise KorvelError("The pool is closed")
            inherited, self._inherited = self._inherited, []
            closing = self._take_expired()
            self._drop(inherited)
            if self._idle:
                self._lent += 1
                lent = self._idle.pop()
                # A result its borrower kept past the block gives its memory back while its client is idle.
                self._fit_reuse_budget()
                return lent, closing
            if self._room():
                return self._permit(), closing
            queued = waiter()
            self._waiters.append(queued)
            return queued, closing

    def after_wait(self, waiter: Waiter, seconds: float) -> "Entry[C] | Permit":
        """What a waiter that stopped waiting after ``seconds`` was handed; ``PoolTimeoutError`` when
        nothing came, ``KorvelError`` when the pool was closed meanwhile."""
        with self._lock:
            self._count_wait(seconds)
            grant = waiter.grant
            if grant is None:
                self._waiters.remove(waiter)
                self._timeouts += 1
                raise PoolTimeoutError(f"No client of the pool became free within {self.limits.timeout:g} s "
                                       f"({self._lent} of {self.limits.max_size} in use)")
            if grant is _CLOSED:
                raise KorvelError("The pool was closed while waiting for a client")
            assert isinstance(grant, (Entry, Permit))
            return grant

    def abandon(self, waiter: Waiter, seconds: float) -> list[C]:
        """A waiter interrupted after ``seconds`` (Ctrl-C, a cancelled task): ``release``d."""
        with self._lock:
            self._count_wait(seconds)
        return self.release(waiter)

    def release(self, grant: "Entry[C] | Permit | Waiter") -> list[C]:
        """Gives back what a borrower was granted and did not use: a waiter leaves the queue, and
        what it was handed meanwhile goes on to the next one; returns the client to close when the
        pool was closed meanwhile."""
        with self._lock:
            if isinstance(grant, Waiter):
                if grant.grant is None:
                    self._waiters.remove(grant)
                    return []
                grant = grant.grant  # type: ignore[assignment]  # handed: an Entry, a Permit or _CLOSED
            if isinstance(grant, Entry) and grant.generation == self._generation:
                self._lent -= 1
                if self._closed:
                    self._closed_count += 1
                    return [grant.client]
                self._hand_over_or_keep(grant)
            elif isinstance(grant, Permit):
                self._release_permit(grant)
            return []

    def made(self, permit: Permit, client: C) -> "Entry[C]":
        """The client a borrower made with its permit, lent to it."""
        with self._lock:
            if permit.generation == self._generation:
                self._made += 1
            return Entry(client, self._blocking(client), permit.generation, self.limits.clock(), self.limits)

    def make_failed(self, permit: Permit, connect_error: bool) -> None:
        """Making a client failed (``connect_error``: its connect failed); the room goes to the next waiter."""
        with self._lock:
            if connect_error and permit.generation == self._generation:
                self._connect_errors += 1
            self._release_permit(permit)

    # Returning

    def checkin(self, entry: "Entry[C]", failed: bool) -> list[C]:
        """Takes back a lent client whose borrower ``failed`` or not; returns the clients to close:
        this one unless it can be reused, and idle ones that expired."""
        verdict = "failed"
        try:
            verdict = self._verdict(entry, failed)
        finally:  # interrupted (Ctrl-C) or not, the client leaves its borrower
            closing = self._take_back(entry, verdict)
        return closing

    def _take_back(self, entry: "Entry[C]", verdict: str) -> list[C]:
        with self._lock:
            if entry.generation != self._generation:
                self._drop([entry])  # lent in the parent, before a fork()
                return []
            self._lent -= 1
            self._borrows += 1
            now = self.limits.clock()
            if verdict != "keep" or self._closed or now >= entry.expires_at:
                self._errors += verdict == "failed"
                self._closed_count += 1
                self._fill_room()
                return [entry.client] + self._take_expired()
            entry.idle_since = now
            self._hand_over_or_keep(entry)
            return self._take_expired()

    def _verdict(self, entry: "Entry[C]", failed: bool) -> str:
        """What becomes of a returned client: "keep" one that can be reused (its settings reset),
        "failed" one that is closed as its borrower failed, "unfit" one that is closed for another
        reason (its borrower closed it, or changed the settings its connection was made with)."""
        native = entry.native
        if failed or native.query_running() or native.stream_open():
            return "failed"
        # After a failed call other than a rejected query its connection is in doubt (and closed).
        if native.reconnects_at_next_query():
            return "failed"
        if not native.is_connected():
            return "unfit"
        return "unfit" if apply_settings(entry.blocking, self._reset_to) & CONNECTION_FIELDS else "keep"

    # Closing

    def close(self) -> list[C]:
        """Closes the pool: waiters are woken with an error, and the idle clients returned to be
        closed; lent ones are closed on their return."""
        with self._lock:
            self._closed = True
            while self._waiters:
                self._hand(self._waiters.popleft(), _CLOSED)
            closing = [entry.client for entry in self._idle]
            self._closed_count += len(self._idle)
            self._drop(self._inherited)
            self._idle, self._inherited = [], []
            return closing

    def stats(self) -> PoolStats:
        with self._lock:
            return PoolStats(
                size=len(self._idle) + self._lent, idle=len(self._idle), in_use=self._lent, waiting=len(self._waiters),
                borrows=self._borrows, waits=self._waits, wait_seconds=self._wait_seconds,
                longest_wait=self._longest_wait, timeouts=self._timeouts, errors=self._errors,
                connect_errors=self._connect_errors, made=self._made, closed=self._closed_count)

    # The rules, run under the lock

    def _room(self) -> bool:
        return len(self._idle) + self._lent < self.limits.max_size

    def _hand(self, waiter: Waiter, grant: object) -> None:
        waiter.grant = grant
        waiter.wake()

    def _hand_over_or_keep(self, entry: "Entry[C]") -> None:
        """A client free again goes to the oldest waiter, else to the top of the idle list, and
        the idle clients' memory is brought within the budget."""
        if self._waiters:
            self._lent += 1
            self._hand(self._waiters.popleft(), entry)
            return
        self._idle.append(entry)
        self._next_expiry = min(self._next_expiry, entry.expiry(False))
        self._fit_reuse_budget()

    def _release_permit(self, permit: Permit) -> None:
        if permit.generation != self._generation:
            return
        self._lent -= 1
        self._fill_room()

    def _fill_room(self) -> None:
        """Room freed in the pool goes to the oldest waiter, as a permit to make a client."""
        if self._waiters and self._room() and not self._closed:
            self._hand(self._waiters.popleft(), self._permit())

    def _permit(self) -> Permit:
        self._lent += 1
        # The pool grows: idle clients kept for min_size alone may now be past their idle limit.
        self._next_expiry = -math.inf
        return Permit(self._generation)

    def _take_expired(self) -> list[C]:
        """Takes out the idle clients past their lifetime, and those idle past their idle limit
        beyond the ``min_size`` clients kept (the least recently used first)."""
        now = self.limits.clock()
        if now < self._next_expiry:
            return []
        kept: list[Entry[C]] = []
        expired: list[C] = []
        size = len(self._idle) + self._lent
        for entry in self._idle:
            idle_too_long = now - entry.idle_since >= entry.idle_limit and size > self.limits.min_size
            if now >= entry.expires_at or idle_too_long:
                expired.append(entry.client)
                size -= 1
            else:
                kept.append(entry)
        self._idle = kept
        self._closed_count += len(expired)
        self._next_expiry = min((entry.expiry(size <= self.limits.min_size) for entry in kept), default=math.inf)
        if expired:
            self._fill_room()
        return expired

    def _fit_reuse_budget(self) -> None:
        """Frees the memory kept for reuse by the least recently used idle clients until what all
        idle clients keep fits the budget; at every return, and at every borrow of an idle client."""
        held = [entry.native.held_for_reuse() for entry in self._idle]
        total = sum(held)
        for entry, kept in zip(self._idle, held):
            if total <= self._reuse_budget:
                return
            if kept:
                entry.native.release_memory()
                total -= kept

    def _drop(self, inherited: list["Entry[C]"]) -> None:
        """Closes clients a ``fork()`` child inherited: only the child's copy of each socket (the
        native client's rule), and without the pool kind's own close, whose threads the child has
        no copy of."""
        for entry in inherited:
            entry.native.disconnect()

    def _count_wait(self, seconds: float) -> None:
        self._waits += 1
        self._wait_seconds += seconds
        self._longest_wait = max(self._longest_wait, seconds)

    def _start_anew(self, inherited: list["Entry[C]"]) -> None:
        """The state of a new pool, which in a ``fork()`` child holds the ``inherited`` clients, the
        parent's, to be dropped; a new lock too, since a thread of the parent, which the child has
        no copy of, may have held the old one."""
        self._lock = threading.Lock()
        self._inherited = inherited
        self._idle = []
        self._next_expiry = math.inf  # no idle client expires before it: the scan is skipped until then
        self._lent = 0
        self._waiters = deque()
        self._generation += 1
        self._borrows = self._waits = self._timeouts = self._errors = self._connect_errors = 0
        self._made = self._closed_count = 0
        self._wait_seconds = self._longest_wait = 0.0


def pool_settings(settings_or_host: ConnectionSettings | str, port: int | str | None,
                  keywords: dict[str, Any]) -> ConnectionSettings:
    """The settings of a pool's clients from a pool's first arguments: settings, or a host and its
    port, and the keywords of ``Client`` over them."""
    if isinstance(settings_or_host, ConnectionSettings):
        if port is not None:
            raise TypeError("port goes with a host, not with ConnectionSettings (give it in the settings)")
        return settings_or_host.replace(**keywords)
    if not isinstance(settings_or_host, str):
        raise TypeError(f"a pool needs ConnectionSettings or a host, not {type(settings_or_host).__name__}")
    if port is None:
        raise TypeError("a pool of a host needs its port")
    return ConnectionSettings(settings_or_host, port, **keywords)


def _jittered(limit: float) -> float:
    return limit * (1.0 - _JITTER * random.random())


_POOLS: "weakref.WeakSet[PoolCore[Any]]" = weakref.WeakSet()


def _start_every_pool_anew() -> None:
    for core in list(_POOLS):
        core._start_anew(inherited=core._inherited + core._idle)


os.register_at_fork(after_in_child=_start_every_pool_anew)

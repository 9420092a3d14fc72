"""A pool of connected clients shared by the threads of a program: ``korvelproto.Pool``."""

import contextlib
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

from .client import Client
from .connection_settings import ConnectionSettings
from .errors import KorvelError
from .pool_core import Entry, Permit, PoolCore, PoolStats, Waiter, pool_settings
from .pool_limits import PoolLimits


class Pool:
    """Clients of one server, lent to one borrower at a time: ``with pool.client() as client:``.

    ``settings_or_host`` is a ``ConnectionSettings``, or a host given with ``port`` and any other
    keyword of ``Client`` but ``timeout`` (the keywords apply over given settings too); a query
    ``timeout`` of the clients is given in the settings, since ``timeout`` here is the pool's own:

    - ``max_size`` clients at most; a borrower that finds them all in use waits, first come first
      served, at most ``timeout`` seconds, past which ``PoolTimeoutError`` (a ``KorvelError`` and a
      ``TimeoutError``). Ctrl-C ends the wait, and ``close()`` ends it with a ``KorvelError``.
    - Clients are made when needed and reused most recently used first. One whose borrower's block
      raised, whose last call failed (but for a query the server rejected, after which the
      connection stays usable), was cancelled, or has a stream left open or a call still running is
      closed instead. Settings a borrower changed (graph, commit, timeout, credentials, headers,
      ...) are reset on its return; one whose TLS settings were changed, or that its borrower closed, is
      closed.
    - A client is closed once it was idle ``max_idle`` seconds (except the ``min_size`` clients
      kept) or ``max_lifetime`` seconds after it was made (``None``: no limit), each cut by up to
      10 % at random, so that clients made together do not all expire together. Expired clients
      are closed at the pool's next use: the pool runs no thread of its own.
    - What the idle clients keep for reuse (see ``Client.reuse_bytes``) has one budget for them
      all, ``reuse_budget`` bytes (``None``: one client's ``reuse_bytes``): on each return and borrow
      the least recently used idle clients free what they keep until the rest fits.
    - ``clock`` (``time.monotonic`` by default) is what lifetimes are measured by.

    ``stats()`` tells sizes, waits and errors (``PoolStats``). After ``fork()`` the child's pool
    starts anew: no client of the parent is used there. ``close()`` (or the end of a ``with pool:``
    block) closes the idle clients, and those lent when they come back. Thread-safe.
    """

    def __init__(self, settings_or_host: ConnectionSettings | str, port: int | str | None = None, *,
                 min_size: int = 0, max_size: int = 8, timeout: float = 30.0, max_idle: float | None = 600.0,
                 max_lifetime: float | None = 3600.0, reuse_budget: int | None = None,
                 clock: Callable[[], float] = time.monotonic, **settings: Any) -> None:
        limits = PoolLimits(min_size, max_size, timeout, max_idle, max_lifetime, reuse_budget, clock)
        self._core: PoolCore[Client] = PoolCore(pool_settings(settings_or_host, port, settings), limits, _itself)

    @property
    def settings(self) -> ConnectionSettings:
        """The settings every client of the pool is made with and reset to."""
        return self._core.settings

    @contextlib.contextmanager
    def client(self) -> Iterator[Client]:
        """Lends a connected client for the block; see ``Pool`` for what becomes of it after."""
        entry = self._borrow()
        failed = True
        try:
            yield entry.client
            failed = False
        finally:
            _close_all(self._core.checkin(entry, failed))

    def stats(self) -> PoolStats:
        """The pool's sizes, waits, errors and clients made and closed."""
        return self._core.stats()

    def close(self) -> None:
        """Closes the idle clients and refuses further borrowers; waiting ones raise ``KorvelError``.
        Lent clients are closed when they come back. Calling it again does nothing."""
        _close_all(self._core.close())

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        stats = self.stats()
        return (f"<korvelproto.Pool {self.settings.host}:{self.settings.port} size={stats.size} idle={stats.idle} "
                f"in_use={stats.in_use} max_size={self._core.limits.max_size}>")

    def _borrow(self) -> Entry[Client]:
        grant, closing = self._core.checkout(_ThreadWaiter)
        try:
            _close_all(closing)
        except BaseException:
            _close_all(self._core.release(grant))
            raise
        if isinstance(grant, _ThreadWaiter):
            grant = self._wait(grant)
        if isinstance(grant, Permit):
            return self._make(grant)
        assert isinstance(grant, Entry)
        return grant

    def _wait(self, waiter: "_ThreadWaiter") -> Entry[Client] | Permit:
        started = time.monotonic()
        deadline = started + self._core.limits.timeout
        try:
            # A timer may end a wait a little early: the rest is waited for too.
            while not waiter.woken.is_set() and (remaining := deadline - time.monotonic()) > 0:
                waiter.woken.wait(remaining)  # Ctrl-C raises here
        except BaseException:
            _close_all(self._core.abandon(waiter, time.monotonic() - started))
            raise
        return self._core.after_wait(waiter, time.monotonic() - started)

    def _make(self, permit: Permit) -> Entry[Client]:
        try:
            client = self._core.settings.connect()
        except BaseException as error:
            self._core.make_failed(permit, connect_error=isinstance(error, KorvelError))
            raise
        return self._core.made(permit, client)


def _itself(client: Client) -> Client:
    return client


class _ThreadWaiter(Waiter):
    __slots__ = ("woken",)

    def __init__(self) -> None:
        super().__init__()
        self.woken = threading.Event()

    def wake(self) -> None:
        self.woken.set()


def _close_all(clients: list[Client]) -> None:
    for client in clients:
        if client._native.query_running():
            # Another thread still uses it: cancelled, its call ends and closes the connection.
            client.cancel()
        else:
            client.close()

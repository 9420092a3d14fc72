"""A pool of connected asynchronous clients shared by the tasks of an event loop: ``korvelproto.aio.AsyncPool``."""

import asyncio
import contextlib
import time
from collections.abc import AsyncIterator, Callable
from typing import Any

from ..client import Client
from ..connection_settings import ConnectionSettings
from ..errors import KorvelError
from ..pool_core import Entry, Permit, PoolCore, PoolStats, Waiter, pool_settings
from ..pool_limits import PoolLimits
from .async_client import AsyncClient


class AsyncPool:
    """``korvelproto.Pool`` for tasks: ``async with pool.client() as client:`` lends an ``AsyncClient``.

    It takes ``Pool``'s arguments and keeps its rules (one core of them serves both): reuse most
    recently used first, a failed, cancelled or still busy client closed instead of returned
    (a task cancelled in the block counts as failed), settings reset on return, jittered
    lifetimes, one memory budget for the idle clients, ``stats()``, a fresh start after ``fork()``.
    A borrower waits without blocking the loop, first come first served, at most ``timeout``
    seconds (then ``PoolTimeoutError``); cancelling its task ends the wait, and ``await close()``
    ends it with a ``KorvelError``. Each client runs on a thread of its own (see ``AsyncClient``),
    so a pool of 16 has 16 threads waiting for the server while the loop runs. Use a pool from
    the tasks of one loop.
    """

    def __init__(self, settings_or_host: ConnectionSettings | str, port: int | str | None = None, *,
                 min_size: int = 0, max_size: int = 8, timeout: float = 30.0, max_idle: float | None = 600.0,
                 max_lifetime: float | None = 3600.0, reuse_budget: int | None = None,
                 clock: Callable[[], float] = time.monotonic, **settings: Any) -> None:
        limits = PoolLimits(min_size, max_size, timeout, max_idle, max_lifetime, reuse_budget, clock)
        self._core: PoolCore[AsyncClient] = PoolCore(pool_settings(settings_or_host, port, settings), limits, _blocking)

    @property
    def settings(self) -> ConnectionSettings:
        """The settings every client of the pool is made with and reset to."""
        return self._core.settings

    @contextlib.asynccontextmanager
    async def client(self) -> AsyncIterator[AsyncClient]:
        """Lends a connected client for the block; see ``korvelproto.Pool`` for what becomes of it after."""
        entry = await self._borrow()
        failed = True
        try:
            yield entry.client
            failed = False
        finally:
            await _close_all(self._core.checkin(entry, failed))

    def stats(self) -> PoolStats:
        """The pool's sizes, waits, errors and clients made and closed."""
        return self._core.stats()

    async def close(self) -> None:
        """Closes the idle clients and refuses further borrowers; waiting ones raise ``KorvelError``.
        Lent clients are closed when they come back. Calling it again does nothing."""
        await _close_all(self._core.close())

    async def __aenter__(self) -> "AsyncPool":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        stats = self.stats()
        return (f"<korvelproto.aio.AsyncPool {self.settings.host}:{self.settings.port} size={stats.size} "
                f"idle={stats.idle} in_use={stats.in_use} max_size={self._core.limits.max_size}>")

    async def _borrow(self) -> Entry[AsyncClient]:
        grant, closing = self._core.checkout(_TaskWaiter)
        try:
            await _close_all(closing)
        except BaseException:
            await _close_all(self._core.release(grant))
            raise
        if isinstance(grant, _TaskWaiter):
            grant = await self._wait(grant)
        if isinstance(grant, Permit):
            return await self._make(grant)
        assert isinstance(grant, Entry)
        return grant

    async def _wait(self, waiter: "_TaskWaiter") -> Entry[AsyncClient] | Permit:
        started = time.monotonic()
        deadline = started + self._core.limits.timeout
        try:
            # The loop's timers may end a wait a little early: the rest is waited for too.
            while waiter.grant is None and (remaining := deadline - time.monotonic()) > 0:
                await waiter.woken_or_after(remaining)
        except BaseException:  # the task was cancelled
            await _close_all(self._core.abandon(waiter, time.monotonic() - started))
            raise
        return self._core.after_wait(waiter, time.monotonic() - started)

    async def _make(self, permit: Permit) -> Entry[AsyncClient]:
        client = AsyncClient.from_settings(self._core.settings)
        try:
            await client.connect()
        except BaseException as error:
            self._core.make_failed(permit, connect_error=isinstance(error, KorvelError))
            await client.close()  # ends its thread
            raise
        return self._core.made(permit, client)


class _TaskWaiter(Waiter):
    """Woken through a future of the loop it waits on: one future and one timer per wait, so that
    a thousand tasks queue in a few milliseconds of the loop."""

    __slots__ = ("_loop", "_woken")

    def __init__(self) -> None:
        super().__init__()
        self._loop = asyncio.get_running_loop()
        self._woken: asyncio.Future[None] = self._loop.create_future()

    async def woken_or_after(self, seconds: float) -> None:
        """Returns when woken or after ``seconds``, whichever comes first."""
        timer = self._loop.call_later(seconds, self._set)
        try:
            await self._woken
        finally:
            timer.cancel()
        self._woken = self._loop.create_future()

    def wake(self) -> None:
        try:
            on_loop = asyncio.get_running_loop() is self._loop
        except RuntimeError:
            on_loop = False
        if on_loop:
            self._set()
        else:
            self._loop.call_soon_threadsafe(self._set)

    def _set(self) -> None:
        if not self._woken.done():
            self._woken.set_result(None)


def _blocking(client: AsyncClient) -> Client:
    return client.blocking_client


async def _close_all(clients: list[AsyncClient]) -> None:
    for client in clients:
        await client.close()  # a call still running is cancelled first

"""The thread of one asynchronous client: runs its blocking calls one at a time, in order."""

import asyncio
import functools
import os
import threading
from collections.abc import Callable
from concurrent.futures import Future
from queue import SimpleQueue
from typing import Any, TypeVar

from ..errors import QueryCancelledError

T = TypeVar("T")

_CANCEL_REPEAT = 0.005
"""Seconds between cancel requests while a cancelled call ends: a request made before the native
call is under way is dropped by it, so the request is made again until the call has ended."""

_Call = tuple["Future[Any]", Callable[[], Any], int]  # the call's future, its function, its epoch


class CallWorker:
    """Runs the calls of one blocking client on a thread of its own.

    Calls run in the order they are submitted, one at a time, as the blocking client requires; the
    thread starts with the first call and ends at ``shut_down``. Its own thread rather than the
    loop's default executor: a call waits for the network for as long as the server takes, and
    many clients on a shared pool would wait for each other's threads. ``cancel_request`` is the
    blocking client's ``cancel``, made only while the call to be cancelled is the one running.
    """

    def __init__(self, cancel_request: Callable[[], None]) -> None:
        self._cancel_request = cancel_request
        self._epoch = 0  # a call of an earlier epoch was submitted before a shutdown
        self._start_anew()

    def _start_anew(self) -> None:
        """No thread yet: as made, or in a child after ``fork()``, where the parent's is not."""
        self._process = os.getpid()
        self._lock = threading.Lock()  # guards the running call against a cancel meant for another
        self._running: Future[Any] | None = None
        self._running_epoch = 0
        self._calls: SimpleQueue[_Call | None] | None = None
        self._thread: threading.Thread | None = None

    @property
    def thread(self) -> threading.Thread | None:
        """The thread that runs the calls, or ran them until ``shut_down``; None before the first call."""
        return self._thread

    @property
    def busy(self) -> bool:
        """Whether a call runs now."""
        return self._running is not None

    @property
    def serving(self) -> bool:
        """Whether a thread takes calls: started by a call and not shut down since."""
        return self._calls is not None

    def submit(self, function: Callable[[], T]) -> "Future[T]":
        """Queues ``function``; its future is done once it ran (or is cancelled before it starts)."""
        future: Future[T] = Future()
        if self._process != os.getpid():
            self._start_anew()  # the calls queued in the parent stay the parent's
        with self._lock:
            self._queue().put((future, function, self._epoch))
        return future

    def _queue(self) -> "SimpleQueue[_Call | None]":
        """The running thread's queue; a new thread when there is none, which serves once the one
        shut down before it has ended. Called with the lock held."""
        if self._calls is None:
            calls: SimpleQueue[_Call | None] = SimpleQueue()
            thread = threading.Thread(target=self._serve, args=(calls, self._thread), name="korvelproto.aio",
                                      daemon=True)
            self._calls, self._thread = calls, thread
            thread.start()
        return self._calls

    async def run(self, function: Callable[[], T], dropped: Callable[[T], None] | None = None) -> T:
        """Runs ``function`` on the thread and returns what it returned, or raises what it raised.

        When the awaiting task is cancelled, the call is ended first: one not started never
        starts, a running one is cancelled and waited for (about 20 ms); then ``CancelledError``
        propagates. A call that had finished before the cancel reached it hands its result to
        ``dropped``, run on the thread before the task goes on, which must leave the client ready
        for the next call.
        """
        future = self.submit(function)
        try:
            return await asyncio.wrap_future(future)
        except asyncio.CancelledError:
            if not future.cancel():
                try:
                    await self._wait_cancelling(future, lambda: self._cancel_if_running(future))
                finally:
                    if dropped is not None and future.exception() is None:
                        await self.finish(functools.partial(dropped, future.result()))
            raise

    async def finish(self, function: Callable[[], None]) -> None:
        """Runs ``function`` on the thread after the calls before and waits for it to end, however
        often the task is cancelled meanwhile (a cancel then goes on as ``CancelledError``); for
        what must be done before the task goes on, such as closing what a cancelled call left open."""
        await self._wait_cancelling(self.submit(function), lambda: None)

    def _cancel_if_running(self, future: "Future[Any]") -> None:
        with self._lock:
            if self._running is future:
                self._cancel_request()

    def shut_down(self, last: Callable[[], None]) -> "Future[None]":
        """Ends every call submitted before, then runs ``last`` and ends the thread. Never waits: the
        future is done with ``last``'s outcome once it has run, when only the thread's return is left.

        The running call is cancelled (it raises ``QueryCancelledError``), and every queued one
        raises ``QueryCancelledError`` "Query cancelled" without running.
        """
        done: Future[None] = Future()
        if self._process != os.getpid():
            self._start_anew()
        with self._lock:
            self._epoch += 1
            calls = self._queue()
            calls.put((done, last, self._epoch))
            calls.put(None)
            self._calls = None
        self._cancel_earlier()
        return done

    async def shut_down_and_wait(self, last: Callable[[], None]) -> None:
        """``shut_down``, then waits without blocking the loop until the thread has ended; raises what
        ``last`` raised. A cancel of the waiting task takes effect once the thread has ended."""
        done = self.shut_down(last)
        thread = self._thread
        await self._wait_cancelling(done, self._cancel_earlier)
        if thread is not None:
            thread.join()  # it has run its last call: only its return is left
        done.result()

    def _cancel_earlier(self) -> None:
        with self._lock:
            if self._running is not None and self._running_epoch < self._epoch:
                self._cancel_request()

    async def _wait_cancelling(self, future: "Future[Any]", cancel: Callable[[], None]) -> None:
        """Returns once ``future`` is done, calling ``cancel`` until then, however often the task
        is cancelled meanwhile; a cancel of the task then goes on as ``CancelledError``."""
        ended = asyncio.wrap_future(future)
        cancelled = False
        while not future.done():
            cancel()
            try:
                await asyncio.wait([ended], timeout=_CANCEL_REPEAT)
            except asyncio.CancelledError:
                cancelled = True  # the call must end before the task may go on
        # The outcome is read from the future itself: this copy is dropped, its exception marked as seen.
        if not ended.cancel() and not ended.cancelled():
            ended.exception()
        if cancelled:
            raise asyncio.CancelledError

    def _serve(self, calls: "SimpleQueue[_Call | None]", previous: threading.Thread | None) -> None:
        if previous is not None:
            previous.join()  # one thread at a time runs the blocking client's calls
        while (call := calls.get()) is not None:
            self._run_call(*call)
            del call  # between calls the thread holds nothing of the client, which may then be freed

    def _run_call(self, future: "Future[Any]", function: Callable[[], Any], epoch: int) -> None:
        with self._lock:
            if not future.set_running_or_notify_cancel():
                return
            if epoch < self._epoch:
                future.set_exception(QueryCancelledError("Query cancelled"))
                return
            self._running, self._running_epoch = future, epoch
        try:
            result = function()
        except BaseException as error:  # handed to the awaiting task, whatever it is
            self._finish(future, None, error)
        else:
            self._finish(future, result, None)

    def _finish(self, future: "Future[Any]", result: Any, error: BaseException | None) -> None:
        with self._lock:
            self._running = None  # before the result is out: a later cancel must not reach the next call
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)

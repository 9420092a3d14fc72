"""A call of a test on a thread of its own, whose outcome the test takes when it ends."""

import threading


class BackgroundCall(threading.Thread):
    """Runs call() on a thread of its own and keeps its result or exception."""

    def __init__(self, call) -> None:
        super().__init__(daemon=True)
        self._call = call
        self.result = None
        self.error: BaseException | None = None

    def started(self) -> "BackgroundCall":
        """Starts the thread; returns the call."""
        self.start()
        return self

    def run(self) -> None:
        try:
            self.result = self._call()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.error = error

    def outcome(self, timeout: float = 30.0):
        self.join(timeout)
        assert not self.is_alive(), "the call did not end"
        if self.error is not None:
            raise self.error
        return self.result

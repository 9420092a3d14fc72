"""Ctrl-C from outside: a helper process that sends SIGINT to this process after a delay and tells
when it sent it, so that the time from the signal to the KeyboardInterrupt can be measured.

A signal from another process is how Ctrl-C reaches a program from its terminal; the helper is
started once and serves any number of requests. CLOCK_MONOTONIC is shared by all processes, so the
helper's timestamps compare with ours.
"""

import os
import signal
import subprocess
import sys
import time

_HELPER = """
import os, signal, sys, time
target = int(sys.argv[1])
for line in sys.stdin:
    time.sleep(float(line))
    sent = time.monotonic()
    os.kill(target, signal.SIGINT)
    print(repr(sent), flush=True)
"""


class Interrupter:
    """Sends SIGINT to this process from a helper process, on request.

    Python's own SIGINT handler (raising KeyboardInterrupt) is installed while the object is in use.
    """

    def __init__(self) -> None:
        self._previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self._helper = subprocess.Popen([sys.executable, "-c", _HELPER, str(os.getpid())],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def time_to_interrupt(self, action, delay: float) -> float:
        """Runs ``action`` with a SIGINT sent ``delay`` seconds after it starts; returns the seconds
        from the signal to the KeyboardInterrupt that must end the action. Any other ending raises
        AssertionError saying what happened instead."""
        self._arm(delay)
        try:
            action()
        except KeyboardInterrupt:
            return time.monotonic() - self._sent_at()
        except Exception as error:
            self._disarm()
            raise AssertionError(f"{type(error).__name__} {str(error)!r} instead of KeyboardInterrupt") from error
        self._disarm()
        raise AssertionError("a result instead of KeyboardInterrupt")

    def close(self) -> None:
        self._helper.stdin.close()
        self._helper.wait()
        self._helper.stdout.close()
        signal.signal(signal.SIGINT, self._previous)

    def __enter__(self) -> "Interrupter":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _arm(self, delay: float) -> None:
        self._helper.stdin.write(f"{delay}\n")
        self._helper.stdin.flush()

    def _sent_at(self) -> float:
        """CLOCK_MONOTONIC time at which the armed signal was sent (waits until it was)."""
        return float(self._helper.stdout.readline())

    def _disarm(self) -> None:
        """Lets an armed signal that is still to come pass without effect."""
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            self._sent_at()
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)

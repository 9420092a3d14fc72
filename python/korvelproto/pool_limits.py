"""The limits of a connection pool, checked once: sizes, the wait, lifetimes, the memory budget."""

import dataclasses
import math
import operator
import time
from collections.abc import Callable

from .errors import InvalidSettingError


@dataclasses.dataclass(frozen=True)
class PoolLimits:
    """``Pool``'s and ``aio.AsyncPool``'s own arguments (see ``Pool``); ``None`` lifetimes are none."""

    min_size: int = 0
    max_size: int = 8
    timeout: float = 30.0
    max_idle: float | None = 600.0
    max_lifetime: float | None = 3600.0
    reuse_budget: int | None = None
    clock: Callable[[], float] = time.monotonic

    def __post_init__(self) -> None:
        max_size = _count("max_size", self.max_size)
        if max_size < 1:
            raise InvalidSettingError(f"max_size must be at least 1, not {max_size}")
        min_size = _count("min_size", self.min_size)
        if not 0 <= min_size <= max_size:
            raise InvalidSettingError(f"min_size must be between 0 and max_size ({max_size}), not {min_size}")
        _seconds("timeout", self.timeout)
        for name in ("max_idle", "max_lifetime"):
            if getattr(self, name) is not None:
                _seconds(name, getattr(self, name))
        if self.reuse_budget is not None and _count("reuse_budget", self.reuse_budget) < 0:
            raise InvalidSettingError(f"reuse_budget must not be negative, not {self.reuse_budget}")
        if not callable(self.clock):
            raise TypeError(f"clock must be callable, not {type(self.clock).__name__}")

    @property
    def idle_seconds(self) -> float:
        return math.inf if self.max_idle is None else self.max_idle

    @property
    def lifetime_seconds(self) -> float:
        return math.inf if self.max_lifetime is None else self.max_lifetime


def _count(name: str, value: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def _seconds(name: str, value: float) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not 0 < value < math.inf:
        raise InvalidSettingError(f"{name} must be a positive number of seconds, not {value}")

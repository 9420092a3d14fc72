"""A result read in parts: ``korvelproto.Partitions``, the rule that every part reads one state of
the graph, and the error of a part that failed."""

import copy
import dataclasses
import operator
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, TypeVar, overload

from .connection_settings import ConnectionSettings
from .errors import InvalidSettingError, ParameterError
from .parameters import bind_parameters

_Error = TypeVar("_Error", bound=BaseException)


@dataclasses.dataclass(frozen=True)
class Partition:
    """One part of a partitioned read: its position among the parts, its query text and parameters."""

    index: int
    cypher: str
    params: dict[str, Any] | None = None


class Partitions(Sequence[Partition]):
    """The parts of one read, each a query whose rows are one share of the result.

    ``Partitions(["MATCH ... RETURN ...", ...])`` takes one query text per part;
    ``Partitions(cypher, [{"low": 0}, {"low": 1000}, ...])`` one text with one parameter dictionary
    per part; ``Partitions.modulo(cypher, n)`` n parts of a text that splits its rows by
    ``$partition`` (0 to n - 1) and ``$partitions`` (n), such as
    ``MATCH (p:Person) WHERE id(p) % $partitions = $partition RETURN ...``.

    Every part's parameters are bound when the partitions are made, so a misfit raises
    ``ParameterError`` (naming the part) before any query is sent. Partitions are picklable; the
    parts are ``Partition`` values, in order.
    """

    @overload
    def __init__(self, queries: Sequence[str]) -> None: ...

    @overload
    def __init__(self, queries: str, params: Sequence[Mapping[str, Any]]) -> None: ...

    def __init__(self, queries: str | Sequence[str], params: Sequence[Mapping[str, Any]] | None = None) -> None:
        if isinstance(queries, str):
            if params is None or isinstance(params, Mapping):
                raise TypeError("one query text needs a sequence of parameter dictionaries, one per partition")
            parts = [Partition(index, queries, dict(values)) for index, values in enumerate(params)]
        else:
            if params is not None:
                raise TypeError("give parameters with one query text, not with a list of query texts")
            parts = [Partition(index, _query_text(text, index)) for index, text in enumerate(queries)]
        if not parts:
            raise InvalidSettingError("a partitioned read needs at least one partition")
        for part in parts:
            _check_binding(part, len(parts))
        self._parts = tuple(parts)

    @classmethod
    def modulo(cls, cypher: str, n: int) -> "Partitions":
        """``n`` parts of ``cypher``, part i with ``$partition`` = i and ``$partitions`` = n;
        the text must hold ``$partition`` (``$partitions`` may be left out)."""
        n = _partition_count(n)
        if not _uses(cypher, "partition"):
            raise ParameterError("Partitions.modulo needs a query that uses $partition")
        counted = _uses(cypher, "partitions")
        return cls(cypher, [{"partition": index, **({"partitions": n} if counted else {})} for index in range(n)])

    @overload
    def __getitem__(self, index: int) -> Partition: ...

    @overload
    def __getitem__(self, index: slice) -> Sequence[Partition]: ...

    def __getitem__(self, index: int | slice) -> Partition | Sequence[Partition]:
        return self._parts[index]

    def __len__(self) -> int:
        return len(self._parts)

    def __iter__(self) -> Iterator[Partition]:
        return iter(self._parts)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Partitions) and self._parts == other._parts

    def __hash__(self) -> int:
        return hash(tuple((part.index, part.cypher) for part in self._parts))

    def __repr__(self) -> str:
        return f"<korvelproto.Partitions of {len(self._parts)}>"


def one_state(settings: ConnectionSettings, consistent: bool = True) -> ConnectionSettings:
    """The settings every part of a read uses: refuses, when ``consistent``, settings that read the
    newest state, which may change between the parts."""
    if consistent and settings.commit in (None, "head") and settings.change is None:
        raise InvalidSettingError(
            "A partitioned read reads every partition from one state of the graph: name a commit or change "
            "in the settings, or pass consistent=False to read each partition from the newest state")
    return settings


def partition_error(error: _Error, partition: Partition, count: int) -> _Error:
    """``error`` as raised by a part: the same class and attributes, its text naming the part, and
    the part's index as ``partition``."""
    named = copy.copy(error)
    named.args = (f"Partition {partition.index} of {count}: {error}",) + tuple(error.args[1:])
    named.partition = partition.index  # type: ignore[attr-defined]
    return named


def _query_text(text: object, index: int) -> str:
    if not isinstance(text, str):
        raise TypeError(f"partition {index}: a query text must be str, not {type(text).__name__}")
    return text


def _uses(cypher: str, name: str) -> bool:
    """Whether ``cypher`` holds a ``$name`` token: its text then changes with the value."""
    values = {"partition": 0, "partitions": 1}
    first = bind_parameters(cypher, values, ignore_unused=True)
    return first != bind_parameters(cypher, {**values, name: 2}, ignore_unused=True)


def _check_binding(part: Partition, count: int) -> None:
    try:
        bind_parameters(part.cypher, part.params)
    except (ParameterError, TypeError) as error:
        raise partition_error(error, part, count) from None


def _partition_count(n: int) -> int:
    if isinstance(n, bool):
        raise TypeError("the number of partitions must be an int, not bool")
    n = operator.index(n)
    if n < 1:
        raise InvalidSettingError(f"the number of partitions must be at least 1, not {n}")
    return n

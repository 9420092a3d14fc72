"""The differential check: one response read three ways must give one answer.

``query`` (then ``to_arrow``), ``query_arrow`` and ``stream`` must give equal tables (fields, types,
nullability, time and values) or raise the same class. A reading that crashes or hangs, a table that
fails validation, a call that waits for its time limit (the server sent everything and closed the
connection, so there is nothing to wait for) and an ``InternalError`` are faults whatever the
others give; the one ``InternalError`` allowed is the assertion on a chunk shorter than a packet
header, when the response has one. Two differences are allowed:

- ``query`` may hold a last ragged batch (vector columns of different lengths) that no table can:
  the Arrow calls then raise ``ProtocolError``, the batches the stream gave before it begin every
  column of the dictionary, and when more DATA packets follow that batch, the response cut after
  it (``follow_up``) gives the same dictionary: no rows were appended to a ragged batch.
- ``query`` refuses the columns that the module's wire column table gives no type name
  (``ProtocolError`` "Can not check result for column of kind ...", when a SCHEMA packet of the
  response has such a column); the Arrow calls read them, and must agree with each other.

``run_cases`` serves many responses from one reference server and reads each in an
``IsolatedReader``; ``Tally`` gathers the disagreements by class.
"""

import re
from collections import Counter
from dataclasses import dataclass, field
from typing import Iterable, Iterator

from ..wire_columns import ROWS
from .isolated_reader import IsolatedReader, Reading
from .reply import Reply
from .response_parts import has_short_chunk, schema_columns, through_batch
from .server import ReferenceServer
from .three_reads import CALLS, Outcome, Table

PROTOCOL_ERROR = "_korvelproto.ProtocolError"
INTERNAL_ERROR = "_korvelproto.InternalError"
TIMEOUT_ERROR = "_korvelproto.QueryTimeoutError"
SHORT_CHUNK_ASSERTION = "Chunk smaller than ProtoHeader"
REFUSAL = "Can not check result for column of kind "
_REFUSED_BY_QUERY = {(row.type, row.kind) for row in ROWS if row.dtype is None}


@dataclass(frozen=True)
class Verdict:
    """A disagreement or fault: its class (what each call gave, the same for every case of the
    class) and the details of this case."""

    kind: str
    details: str


def judge(response: bytes, reading: Reading) -> Verdict | None:
    """The disagreement or fault of one reading of ``response``; None when the calls agree."""
    if reading.failure is not None:
        return Verdict(f"the reading {reading.failure}", "")
    outcomes = dict(zip(CALLS, reading.outcomes))
    fault = _fault(response, outcomes)
    if fault is not None:
        return fault
    query, arrow, stream = (outcomes[call] for call in CALLS)
    if query.ragged is not None:
        return _judge_ragged(query, arrow, stream)
    if (query.step == "query" and query.error == PROTOCOL_ERROR and query.message.startswith(REFUSAL)
            and _has_refused_column(response)):
        return _judge_same([arrow, stream], outcomes)
    return _judge_same([query, arrow, stream], outcomes)


def follow_up(response: bytes, reading: Reading) -> bytes | None:
    """For a ragged dictionary that ``judge`` let pass, the response cut after the batch the stream
    refused, when more DATA packets follow it; None when there is nothing to check."""
    if reading.failure is not None:
        return None
    query, _, stream = reading.outcomes
    if query.ragged is None or stream.error != PROTOCOL_ERROR:
        return None
    return through_batch(response, stream.batches_before_error + 1)


def judge_follow_up(reading: Reading, cut_reading: Reading) -> Verdict | None:
    """A ragged dictionary must be that of the response cut after its ragged batch (``follow_up``)."""
    if cut_reading.failure is not None:
        return Verdict(f"the reading of the cut response {cut_reading.failure}", "")
    ragged, cut = reading.outcomes[0].ragged, cut_reading.outcomes[0].ragged
    if cut is None or cut == ragged:
        return None  # the cut response is not read as the same ragged batch: nothing to compare
    return Verdict("query: ragged dictionary with rows appended after its ragged batch",
                   f"dictionary {_clip(ragged)}\nthrough the ragged batch {_clip(cut)}")


def _fault(response: bytes, outcomes: dict[str, Outcome]) -> Verdict | None:
    for call, outcome in outcomes.items():
        if outcome.error == TIMEOUT_ERROR:
            return Verdict(f"{call} waited for its time limit, with the whole response received", _details(outcomes))
        if outcome.step == "validate":
            return Verdict(f"{call} gave a table that fails validation ({_short(outcome.error)})", _details(outcomes))
        if outcome.error == INTERNAL_ERROR and not (SHORT_CHUNK_ASSERTION in outcome.message
                                                    and has_short_chunk(response)):
            assertion = re.search(r"assertion '([^']*)'", outcome.message)
            what = assertion.group(1) if assertion else outcome.message.split("\n")[0]
            return Verdict(f"{call} raised InternalError: {what}", _details(outcomes))
    return None


def _has_refused_column(response: bytes) -> bool:
    """Whether a SCHEMA packet of the response has a column that ``query`` refuses."""
    return any((type_code, kind) in _REFUSED_BY_QUERY
               for columns in schema_columns(response) for _, type_code, kind in columns)


def _judge_ragged(query: Outcome, arrow: Outcome, stream: Outcome) -> Verdict | None:
    outcomes = {"query": query, "query_arrow": arrow, "stream": stream}
    if arrow.error != PROTOCOL_ERROR or stream.error != PROTOCOL_ERROR:
        return Verdict(_summary(outcomes), _details(outcomes))
    before = stream.before_error
    if before is None:
        return None
    names = [name for name, _ in query.ragged or ()]
    if names != [name for name, _, _ in before.fields]:
        return Verdict("query: ragged dictionary with other columns than the stream's batches", _details(outcomes))
    for (name, values), read in zip(query.ragged or (), before.columns):
        if values[:len(read)] != read:
            return Verdict("query: ragged dictionary whose column does not begin with the stream's batches",
                           f"column {name!r}: dictionary {_clip(values)}, batches {_clip(read)}")
    return None


def _judge_same(outcomes_compared: list[Outcome], outcomes: dict[str, Outcome]) -> Verdict | None:
    errors = {outcome.error for outcome in outcomes_compared}
    tables = [(outcome.call, outcome.table) for outcome in outcomes_compared if outcome.table is not None]
    if None not in errors and len(errors) == 1:
        return None
    if not tables:
        return Verdict(_summary(outcomes), _details(outcomes))
    if errors == {None} and all(table == tables[0][1] for _, table in tables):
        return None
    kind = _summary(outcomes)
    (first_calls, first), *others = _equal_groups(tables)
    for calls, table in others:
        kind += f"; {'='.join(first_calls)} vs {'='.join(calls)}: {', '.join(_aspects(first, table))}"
    return Verdict(kind, _details(outcomes))


def _equal_groups(tables: list[tuple[str, Table]]) -> list[tuple[list[str], Table]]:
    """The calls grouped by equal tables, in call order."""
    groups: list[tuple[list[str], Table]] = []
    for call, table in tables:
        for calls, shared in groups:
            if shared == table:
                calls.append(call)
                break
        else:
            groups.append(([call], table))
    return groups


def _summary(outcomes: dict[str, Outcome]) -> str:
    """What each call gave, without the details of the case: "query: table | stream: ProtocolError"."""
    return " | ".join(f"{call}: {_gave(outcome)}" for call, outcome in outcomes.items())


def _gave(outcome: Outcome) -> str:
    if outcome.ragged is not None:
        return "ragged dictionary"
    if outcome.table is not None:
        return "table"
    where = "" if outcome.step == outcome.call else f" in {outcome.step}"
    return f"{_short(outcome.error)}{where}"


def _aspects(first: Table, other: Table) -> list[str]:
    """How ``other`` differs from ``first``: the kinds of fields' types, nullability, time, rows, values."""
    if len(first.fields) != len(other.fields):
        return ["column counts"]
    if [name for name, _, _ in first.fields] != [name for name, _, _ in other.fields]:
        return ["column names"]
    pairs = list(zip(first.fields, other.fields))
    aspects = sorted({f"type {_type_form(a)} / {_type_form(b)}" for (_, a, _), (_, b, _) in pairs if a != b})
    aspects += sorted({f"nullable {a} / {b}" for (_, _, a), (_, _, b) in pairs if a != b})
    if first.time != other.time:
        aspects.append(f"time {first.time} / {other.time}")
    if [len(column) for column in first.columns] != [len(column) for column in other.columns]:
        aspects.append("row counts")
    else:
        differing = sorted({_type_form(first.fields[index][1])
                            for index, (a, b) in enumerate(zip(first.columns, other.columns)) if a != b})
        if differing:
            aspects.append("values of " + ", ".join(differing))
    return aspects


def _type_form(arrow_type: str) -> str:
    """An Arrow type's text without its sizes and item names, so that cases group by the kind of type."""
    return re.sub(r"\[\d+\]", "[n]", arrow_type.replace("item: ", ""))


def _details(outcomes: dict[str, Outcome]) -> str:
    lines = []
    for call, outcome in outcomes.items():
        if outcome.table is not None:
            table = outcome.table
            lines.append(f"{call}: fields {list(table.fields)}, time {table.time}, columns {_clip(table.columns)}")
        elif outcome.ragged is not None:
            lines.append(f"{call}: ragged dictionary {_clip(outcome.ragged)}")
        else:
            lines.append(f"{call}: {outcome.error} in {outcome.step}: {outcome.message!r}")
            if outcome.before_error is not None:
                before = outcome.before_error
                lines.append(f"  after {outcome.batches_before_error} batches: fields {list(before.fields)}, "
                             f"columns {_clip(before.columns)}")
    return "\n".join(lines)


def _clip(value: object, limit: int = 300) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def _short(error: str | None) -> str:
    return (error or "").rsplit(".", 1)[-1]


@dataclass
class Tally:
    """Disagreements by class, with the cases of each; and how the agreeing cases ended."""

    cases: int = 0
    agreed: Counter = field(default_factory=Counter)
    disagreements: dict[str, list[tuple[str, str]]] = field(default_factory=dict)

    def add(self, name: str, reading: Reading, verdict: Verdict | None) -> None:
        self.cases += 1
        if verdict is None:
            self.agreed[_summary(dict(zip(CALLS, reading.outcomes)))] += 1
        else:
            self.disagreements.setdefault(verdict.kind, []).append((name, verdict.details))

    def report(self, examples: int = 3) -> str:
        """The classes of disagreement with their counts and first cases, most frequent first."""
        total = sum(len(cases) for cases in self.disagreements.values())
        lines = [f"{self.cases} cases: {self.cases - total} agree, {total} disagree in "
                 f"{len(self.disagreements)} classes"]
        for kind, cases in sorted(self.disagreements.items(), key=lambda item: -len(item[1])):
            lines.append(f"{len(cases):6d} x {kind}")
            for name, details in cases[:examples]:
                lines.append(f"         case {name}")
                lines += [f"           {line}" for line in details.splitlines()]
        return "\n".join(lines)

    def agreement_report(self) -> str:
        """How the agreeing cases ended, most frequent first."""
        return "\n".join(f"{count:6d} x {summary}" for summary, count in self.agreed.most_common())


def run_cases(server: ReferenceServer, reader: IsolatedReader, cases: Iterable[tuple[str, bytes]],
              tally: Tally | None = None, group: int = 500) -> Tally:
    """Serves each case's response (the server closes the connection after it) and judges its reading."""
    tally = tally or Tally()
    for chunk in _groups(cases, group):
        server.clear()
        server.add_results({f"case {index}": Reply(response, close_after=len(response))
                            for index, (_, response) in enumerate(chunk)})
        for index, (name, response) in enumerate(chunk):
            reading = reader.read(f"case {index}")
            verdict = judge(response, reading)
            cut = None if verdict else follow_up(response, reading)
            if cut is not None:
                server.add_result(f"case {index} cut", cut, close_after=len(cut))
                verdict = judge_follow_up(reading, reader.read(f"case {index} cut"))
            tally.add(name, reading, verdict)
    return tally


def _groups(cases: Iterable[tuple[str, bytes]], size: int) -> Iterator[list[tuple[str, bytes]]]:
    chunk: list[tuple[str, bytes]] = []
    for case in cases:
        chunk.append(case)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk

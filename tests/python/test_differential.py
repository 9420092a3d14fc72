"""One response, one answer: query (then to_arrow), query_arrow and stream read the same bytes alike.

The responses: valid ones of every accepted (type, kind) pair in several shapes and packet cuts,
well-encoded ones whose batches are ragged (vector columns of different row counts), the fuzz
corpus, and seeded mutations of all of them. Each is served by the reference server (which then
closes the connection) and read by the three calls in a child process (``IsolatedReader``), so a
crash fails the test naming its case. A failure lists the classes of disagreement with their counts
and first cases; a case's name makes it again (``korvelproto.testing.differential_cases``;
``reliability/differential_sweep.py --case NAME`` reads one case and prints what each call gave).
"""

import os
import signal
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from korvelproto.testing import Column, Kind, TypeCode, result_response
from korvelproto.testing.differential import (INTERNAL_ERROR, PROTOCOL_ERROR, TIMEOUT_ERROR, follow_up, judge,
                                              judge_follow_up, run_cases)
from korvelproto.testing.differential_cases import (corpus_cases, mutation_bases, mutation_case, mutation_cases,
                                                    ragged_cases, sample_cases)
from korvelproto.testing.isolated_reader import IsolatedReader, Reading
from korvelproto.testing.response import chunk, error_response, http_response, protocol_error_response
from korvelproto.testing.response_parts import schema_columns, through_batch
from korvelproto.testing.three_reads import CALLS, Outcome, Table
from korvelproto.wire_columns import ROWS

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"
SAMPLE_SEED = 0
MUTATION_SEED = 22
MUTATIONS = 12_000


@pytest.fixture(scope="module")
def reader(reference_server):
    with IsolatedReader(reference_server.host, reference_server.port) as isolated:
        yield isolated


SOURCES = {
    "valid samples": lambda: sample_cases(SAMPLE_SEED),
    "ragged batches": lambda: ragged_cases(SAMPLE_SEED),
    "fuzz corpus": lambda: corpus_cases(CORPUS),
    "mutations": lambda: mutation_cases(MUTATION_SEED, MUTATIONS, mutation_bases(CORPUS, SAMPLE_SEED)),
}


@pytest.mark.parametrize("source", SOURCES)
def test_every_response_gives_one_answer_through_every_call(reference_server, reader, source):
    cases = list(SOURCES[source]())
    tally = run_cases(reference_server, reader, cases)
    assert tally.cases == len(cases) > 100
    if tally.disagreements:
        pytest.fail(tally.report(), pytrace=False)


def test_the_samples_hold_every_accepted_pair_in_every_shape():
    accepted = {(row.type, row.kind) for row in ROWS}
    shapes, together = {}, []
    for name, response in sample_cases(SAMPLE_SEED):
        (schema,) = schema_columns(response)
        pairs = {(type_code, kind) for column, type_code, kind in schema if column != b"rows"}
        if "every pair" in name:
            together.append(pairs)
        else:
            (pair,) = pairs
            shapes.setdefault(pair, set()).add(name.split(", ", 1)[1])
    assert set(shapes) == accepted and together and all(pairs == accepted for pairs in together)
    assert all(found == shapes[(TypeCode.LONG, Kind.VECTOR)] for found in shapes.values())
    # alone or beside rows; six shapes of batches and a bare schema; four cuts
    assert len(shapes[(TypeCode.LONG, Kind.VECTOR)]) == 2 * 7 * 4


def test_a_mutation_is_made_again_from_its_seed_and_index():
    bases = mutation_bases(CORPUS, SAMPLE_SEED)
    made = [mutation_case(MUTATION_SEED, index, bases) for index in range(200)]
    assert made == [mutation_case(MUTATION_SEED, index, bases) for index in range(200)]
    assert len({response for _, response in made}) > 190
    assert made[7][0].startswith(f"mutation {MUTATION_SEED}/7 of ")


def test_a_crash_in_a_reading_names_its_call_and_the_next_reading_runs(reference_server, reader):
    response = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])]], time=1.5)
    reference_server.clear()
    reference_server.add_result("stalled", response, stall_after=20)
    reference_server.add_result("whole", response, close_after=len(response))
    with ThreadPoolExecutor(1) as pool:
        reading = pool.submit(reader.read, "stalled")
        wait_for_request(reference_server)
        os.kill(reader.pid, signal.SIGSEGV)
        assert reading.result(timeout=60) == Reading(failure="crashed (SIGSEGV) in query")
    reference_server.release()
    assert [outcome.table.columns for outcome in reader.read("whole").outcomes] == [((1, 2),)] * 3


def test_a_reading_that_gives_no_sign_is_ended_as_a_hang(reference_server):
    reference_server.clear()
    reference_server.add_result("stalled", result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]]),
                                stall_after=20)
    with IsolatedReader(reference_server.host, reference_server.port, hang_seconds=3) as isolated:
        assert isolated.read("stalled") == Reading(failure="hung in query")
        assert isolated.pid is None
    reference_server.release()


def wait_for_request(server) -> None:
    deadline = time.monotonic() + 30
    while not server.requests():
        assert time.monotonic() < deadline, "the reading sent no request"
        time.sleep(0.005)


TABLE = Table((("n", "int64", False),), "1.5", ((1, 2),))
OTHER_TYPE = Table((("n", "uint64", False),), "1.5", ((1, 2),))
BEFORE_RAGGED = Table((("a", "int64", False), ("b", "int64", False)), "", ((1,), (5,)))
VALID = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])]], time=1.5)
ID_LIST = result_response([[Column("l", TypeCode.ID_LIST, Kind.VECTOR, [[1]])]])
SHORT_CHUNK = http_response([]).replace(b"00000000\r\n\r\n", chunk(b"\x01\x00") + b"00000000\r\n\r\n")
REFUSAL = "Can not check result for column of kind 270"
ASSERTION = ("Internal Error: The assertion 'chunkSize >= ProtoHeader::wireSize()' failed at x.cpp:1\n"
             "Chunk smaller than ProtoHeader\n")


def tables(*given, calls=CALLS):
    return [Outcome(call, table=table) for call, table in zip(calls, given)]


def raised(error, message="", calls=CALLS):
    return [Outcome(call, error=error, step=call, message=message) for call in calls]


RAGGED = Outcome("query", ragged=(("a", (1, 2)), ("b", (5,))))


def ragged(before):
    """query's ragged dictionary; the Arrow calls raise ProtocolError, the stream after ``before``."""
    return [RAGGED, Outcome("query_arrow", error=PROTOCOL_ERROR, step="query_arrow"),
            Outcome("stream", error=PROTOCOL_ERROR, step="stream", before_error=before)]


# (response, outcomes of the three calls, the class of disagreement expected; None: they agree)
JUDGED = [
    (VALID, tables(TABLE, TABLE, TABLE), None),
    (VALID, raised(PROTOCOL_ERROR), None),
    (VALID, tables(TABLE, OTHER_TYPE, OTHER_TYPE),
     "query: table | query_arrow: table | stream: table; query vs query_arrow=stream: type int64 / uint64"),
    (VALID, [*tables(TABLE, TABLE), *raised(PROTOCOL_ERROR, calls=CALLS[2:])],
     "query: table | query_arrow: table | stream: ProtocolError"),
    (VALID, [*raised("builtins.UnicodeDecodeError", calls=CALLS[:1]), *raised(PROTOCOL_ERROR, calls=CALLS[1:])],
     "query: UnicodeDecodeError | query_arrow: ProtocolError | stream: ProtocolError"),
    (VALID, ragged(BEFORE_RAGGED), None),
    (VALID, ragged(None), None),
    (VALID, ragged(Table(BEFORE_RAGGED.fields, "", ((2,), (5,)))),
     "query: ragged dictionary whose column does not begin with the stream's batches"),
    (VALID, [RAGGED, *tables(TABLE, TABLE, calls=CALLS[1:])],
     "query: ragged dictionary | query_arrow: table | stream: table"),
    (ID_LIST, [*raised(PROTOCOL_ERROR, REFUSAL, CALLS[:1]), *tables(TABLE, TABLE, calls=CALLS[1:])], None),
    (ID_LIST, [*raised(PROTOCOL_ERROR, REFUSAL, CALLS[:1]), *tables(TABLE, OTHER_TYPE, calls=CALLS[1:])],
     "query: ProtocolError | query_arrow: table | stream: table; query_arrow vs stream: type int64 / uint64"),
    (VALID, [*raised(PROTOCOL_ERROR, REFUSAL, CALLS[:1]), *tables(TABLE, TABLE, calls=CALLS[1:])],
     "query: ProtocolError | query_arrow: table | stream: table"),
    (SHORT_CHUNK, raised(INTERNAL_ERROR, ASSERTION), None),
    (VALID, raised(INTERNAL_ERROR, ASSERTION), "query raised InternalError: chunkSize >= ProtoHeader::wireSize()"),
    (VALID, raised(TIMEOUT_ERROR), "query waited for its time limit, with the whole response received"),
    (VALID, [*tables(TABLE, TABLE), Outcome("stream", error="pyarrow.lib.ArrowInvalid", step="validate")],
     "stream gave a table that fails validation (ArrowInvalid)"),
    (VALID, Reading(failure="crashed (SIGSEGV) in stream"), "the reading crashed (SIGSEGV) in stream"),
]


@pytest.mark.parametrize("response, outcomes, expected", JUDGED)
def test_the_judgement_of_three_outcomes(response, outcomes, expected):
    reading = outcomes if isinstance(outcomes, Reading) else Reading(tuple(outcomes))
    verdict = judge(response, reading)
    assert (verdict and verdict.kind) == expected


def test_a_ragged_dictionary_must_be_that_of_its_response_cut_after_the_ragged_batch():
    batches = [[Column("n", TypeCode.LONG, Kind.VECTOR, rows)] for rows in ([1], [2, 3], [4])]
    response = result_response(batches, time=1.5)
    assert through_batch(response, 2) == result_response(batches[:2], time=1.5, batch_end_after_last=True)
    assert through_batch(response, 3) is None
    reading = Reading(tuple(ragged(BEFORE_RAGGED)))
    assert follow_up(VALID, reading) is None
    assert judge_follow_up(reading, reading) is None
    cut = Reading((Outcome("query", ragged=(("a", (1, 2)), ("b", (5, 6)))),))
    assert judge_follow_up(cut, reading).kind == "query: ragged dictionary with rows appended after its ragged batch"


def test_cases_served_in_groups_are_each_read_from_their_own_response(reference_server, reader):
    cases = [("refused", protocol_error_response("no")), ("failed", error_response(2, "bad token"))] * 2
    tally = run_cases(reference_server, reader, cases, group=3)
    assert (tally.cases, tally.disagreements) == (4, {})
    assert tally.agreed == {"query: ProtocolError | query_arrow: ProtocolError | stream: ProtocolError": 2,
                            "query: QueryError | query_arrow: QueryError | stream: QueryError": 2}

"""The bundled sample graph of the command line's --demo: its result sets and the server that serves them.

A few hundred people with names, ages, nullable scores and embeddings, and their friendships,
made by a seeded generator so every run shows the same data. Each sample query's answer is
encoded once and served by the reference server on a free loopback port; any other query is
rejected by the server with an EXEC_ERROR, which the client raises as ``QueryError``:

>>> import korvelproto
>>> import korvelproto.demo
>>> with korvelproto.demo.server() as (host, port), korvelproto.connect(host, port) as client:
...     result = client.query(korvelproto.demo.sample_queries()[0].cypher)
...     try:
...         client.query("MATCH (n) RETURN n")
...     except korvelproto.QueryError as error:
...         print(error.status)
EXEC_ERROR
>>> len(result["data"]["name"]), result["dtypes"]["age"]
(300, 'Int64')
"""

from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from functools import cache

import numpy as np

from .parameters import bind_parameters
from .testing import Column, Kind, ReferenceServer, Status, TypeCode, error_response, result_response

PEOPLE = 300
EMBEDDING_WIDTH = 8
BATCH_ROWS = 128
"""Rows per batch: the larger results reach the client in several batches, as a server sends them."""

_FIRST_NAMES = ["Ada", "Bruno", "Chiara", "Dmitri", "Elif", "Farah", "Goran", "Hana", "Ines", "Jonas",
                "Kofi", "Lena", "Mateo", "Nadia", "Oskar", "Priya", "Quentin", "Rosa", "Sven", "Tomoko"]
_LAST_NAMES = ["Almeida", "Berg", "Castillo", "Dvorak", "Eriksen", "Fontaine", "Guerra", "Haddad",
               "Ivanova", "Jansen", "Kowalski", "Lindqvist", "Moreau", "Novak", "Okafor"]


@dataclass(frozen=True)
class SampleQuery:
    """One query of the demo: its name, what it shows, its text and the answer the server gives.

    ``columns`` is the whole result as one list of columns (sent in batches of ``BATCH_ROWS``
    rows); ``error`` instead makes the server answer with that status and text.
    """

    name: str
    description: str
    cypher: str
    columns: tuple[Column, ...] = ()
    time: float = 0.0
    error: tuple[Status, str] | None = None

    def response(self) -> bytes:
        """The complete HTTP response the demo server sends for this query."""
        if self.error is not None:
            return error_response(*self.error)
        return result_response(_batches(self.columns), time=self.time)


@dataclass(frozen=True)
class _People:
    ids: np.ndarray
    names: list[str]
    ages: np.ndarray
    scores: list[float | None]
    embeddings: np.ndarray
    friends: list[np.ndarray]
    friendship_ids: list[np.ndarray]


@cache
def sample_queries() -> tuple[SampleQuery, ...]:
    """The demo's queries, the first being the one run by default."""
    people = _people()
    return (
        _people_query(people),
        _friends_query(people),
        _paths_query(people),
        _summary_query(people),
        SampleQuery("typo", "a query the server cannot parse, to show how errors look",
                    "MATCH (p:Person RETURN p.name",
                    error=(Status.PARSE_ERROR, "line 1, column 17: expected ')' but found 'RETURN'")),
    )


def find_sample(selector: str) -> SampleQuery:
    """The sample query with this name, number (from 1) or exact text; KeyError if there is none."""
    queries = sample_queries()
    for number, query in enumerate(queries, start=1):
        if selector in (query.name, str(number), query.cypher):
            return query
    names = ", ".join(query.name for query in queries)
    raise KeyError(f"no sample query {selector!r}; the demo has: {names}")


PARTITIONED_PEOPLE = ("MATCH (p:Person) WHERE id(p) % $partitions = $partition "
                      "RETURN id(p) AS id, p.name AS name, p.age AS age")
"""A query the demo server also answers in parts, for a partitioned read:
``Partitions.modulo(PARTITIONED_PEOPLE, n)`` with n from 1 to ``MOST_PARTS``, part i holding the
people whose id modulo n is i."""
MOST_PARTS = 8


UNKNOWN_QUERY_MESSAGE = "the demo server answers only its sample queries (see: korvelproto --demo --list)"
"""The server's text for a query that is not a sample, sent with ``Status.EXEC_ERROR``."""


def start_server() -> ReferenceServer:
    """A reference server on a free loopback port that answers every sample query.

    Any other query gets an EXEC_ERROR with ``UNKNOWN_QUERY_MESSAGE``. The caller stops it
    (``stop()`` or a ``with`` block).
    """
    server = ReferenceServer()
    try:
        for query in sample_queries():
            server.add_result(query.cypher, query.response())
        server.add_results(_people_parts(_people()))
        server.set_default(error_response(Status.EXEC_ERROR, UNKNOWN_QUERY_MESSAGE))
    except BaseException:
        server.stop()
        raise
    return server


@contextmanager
def server() -> Iterator[tuple[str, int]]:
    """The demo server for the length of a ``with`` block, as its address ``(host, port)``."""
    with start_server() as running:
        yield running.host, running.port


def _people() -> _People:
    rng = np.random.default_rng(20240611)
    ids = np.arange(1, PEOPLE + 1, dtype=np.uint64)
    names = [f"{_FIRST_NAMES[i % len(_FIRST_NAMES)]} {_LAST_NAMES[(i * 7) % len(_LAST_NAMES)]}"
             for i in range(PEOPLE)]
    ages = rng.integers(18, 91, size=PEOPLE, dtype=np.int64)
    raw_scores = np.round(rng.uniform(0.0, 100.0, size=PEOPLE), 1)
    scores = [None if unknown else float(score)
              for score, unknown in zip(raw_scores, rng.random(PEOPLE) < 0.2)]
    vectors = rng.normal(size=(PEOPLE, EMBEDDING_WIDTH)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    friends = [np.sort(rng.choice(np.delete(np.arange(PEOPLE), person), size=rng.integers(0, 6),
                                  replace=False)) for person in range(PEOPLE)]
    first_edge = np.cumsum([0] + [len(f) for f in friends])
    friendship_ids = [np.arange(first_edge[p], first_edge[p + 1], dtype=np.uint64) + 1 for p in range(PEOPLE)]
    return _People(ids, names, ages, scores, vectors, friends, friendship_ids)


def _people_query(people: _People) -> SampleQuery:
    return SampleQuery(
        "people", "every person with age, score (unknown for some) and embedding",
        "MATCH (p:Person) RETURN id(p) AS id, p.name AS name, p.age AS age, p.score AS score, "
        "p.embedding AS embedding",
        (Column("id", TypeCode.ID1, Kind.VECTOR, people.ids),
         Column("name", TypeCode.STRING, Kind.VECTOR, people.names),
         Column("age", TypeCode.LONG, Kind.VECTOR, people.ages),
         Column("score", TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, people.scores),
         Column("embedding", TypeCode.EMBEDDING, Kind.VECTOR, list(people.embeddings))),
        time=1.75)


def _friends_query(people: _People) -> SampleQuery:
    friend_lists = [[(False, int(people.ids[f])) for f in friends] for friends in people.friends]
    oldest = [int(people.ages[f].max()) if len(f) else None for f in people.friends]
    return SampleQuery(
        "friends", "each person's friends as a node list, their count and the oldest friend's age",
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:FRIEND]->(f:Person) RETURN p.name AS name, "
        "collect(f) AS friends, count(f) AS friend_count, max(f.age) AS oldest_friend_age",
        (Column("name", TypeCode.STRING, Kind.VECTOR, people.names),
         Column("friends", TypeCode.ENTITY_LIST, Kind.VECTOR, friend_lists),
         Column("friend_count", TypeCode.UNSIGNED_LONG, Kind.VECTOR,
                np.array([len(f) for f in people.friends], dtype=np.uint64)),
         Column("oldest_friend_age", TypeCode.LONG, Kind.OPTIONAL_VECTOR, oldest)),
        time=2.5)


def _paths_query(people: _People) -> SampleQuery:
    starts, ends, paths = [], [], []
    for first in range(10):
        for middle_index, middle in enumerate(people.friends[first]):
            for last_index, last in enumerate(people.friends[middle]):
                starts.append(people.ids[first])
                ends.append(people.ids[last])
                paths.append([(False, int(people.ids[first])),
                              (True, int(people.friendship_ids[first][middle_index])),
                              (False, int(people.ids[middle])),
                              (True, int(people.friendship_ids[middle][last_index])),
                              (False, int(people.ids[last]))])
    return SampleQuery(
        "paths", "friend-of-a-friend paths of the first ten people, nodes and edges in path order",
        "MATCH path = (a:Person)-[:FRIEND*2]->(b:Person) WHERE id(a) <= 10 "
        "RETURN id(a) AS start, id(b) AS end, path",
        (Column("start", TypeCode.ID1, Kind.VECTOR, np.array(starts, dtype=np.uint64)),
         Column("end", TypeCode.ID1, Kind.VECTOR, np.array(ends, dtype=np.uint64)),
         Column("path", TypeCode.ENTITY_LIST, Kind.VECTOR, paths)),
        time=0.5)


def _summary_query(people: _People) -> SampleQuery:
    known = [score for score in people.scores if score is not None]
    return SampleQuery(
        "summary", "one row of aggregates, the graph's name being a constant column",
        "MATCH (p:Person) RETURN 'sample' AS graph, count(p) AS people, avg(p.age) AS mean_age, "
        "avg(p.score) AS mean_score",
        (Column("graph", TypeCode.STRING, Kind.CONSTANT, "sample"),
         Column("people", TypeCode.UNSIGNED_LONG, Kind.VECTOR, np.array([PEOPLE], dtype=np.uint64)),
         Column("mean_age", TypeCode.DOUBLE, Kind.VECTOR, np.array([people.ages.mean()])),
         Column("mean_score", TypeCode.DOUBLE, Kind.VECTOR, np.array([np.mean(known)]))),
        time=0.25)


def _people_parts(people: _People) -> dict[str, bytes]:
    """The answers to every part of ``PARTITIONED_PEOPLE`` in 1 to ``MOST_PARTS`` parts, by query text."""
    answers = {}
    for count in range(1, MOST_PARTS + 1):
        for part in range(count):
            chosen = np.flatnonzero(people.ids % count == part)
            columns = (Column("id", TypeCode.ID1, Kind.VECTOR, people.ids[chosen]),
                       Column("name", TypeCode.STRING, Kind.VECTOR, [people.names[i] for i in chosen]),
                       Column("age", TypeCode.LONG, Kind.VECTOR, people.ages[chosen]))
            text = bind_parameters(PARTITIONED_PEOPLE, {"partition": part, "partitions": count})
            answers[text] = result_response(_batches(columns), time=0.25)
    return answers


def _batches(columns: tuple[Column, ...]) -> list[list[Column]]:
    """The result cut into batches of ``BATCH_ROWS`` rows; constant columns go into every batch."""
    rows = max((len(c.values) for c in columns if c.kind != Kind.CONSTANT), default=0)
    starts = range(0, max(rows, 1), BATCH_ROWS)
    return [[c if c.kind == Kind.CONSTANT else Column(c.name, c.type, c.kind, c.values[s:s + BATCH_ROWS])
             for c in columns] for s in starts]

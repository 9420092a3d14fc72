"""A query-heavy run for memory checkers (scripts/valgrind-python runs it under memcheck): every column
form the client accepts, whole and in small packets over several batches, the representative result,
refused columns, failed responses with reconnecting, and clients created and dropped.

Usage: python3 reliability/query_mix.py [--rounds N]   (about 40 queries per round)
Exits with 1 when a result is wrong or a failure has another text than expected.
"""

import argparse
import sys

import numpy as np

from _korvelproto import KorvelProtoClient
from korvelproto.testing import (Column, Kind, ReferenceServer, Reply, Status, TypeCode, error_response,
                                 protocol_error_response, result_response)

from workload import QUERY, REPRESENTATIVE, REPRESENTATIVE_EXPECTED, difference

U64_MAX = 2**64 - 1

# (type, kind, values of three rows or the constant): every form that has a Python value.
FORMS = [
    (TypeCode.UNSIGNED_LONG, Kind.VECTOR, [0, 1, U64_MAX]),
    (TypeCode.UNSIGNED_LONG, Kind.OPTIONAL_VECTOR,
     np.ma.masked_array(np.array([1, 0, U64_MAX], dtype=np.uint64), [0, 1, 0])),
    (TypeCode.UNSIGNED_LONG, Kind.CONSTANT, U64_MAX),
    (TypeCode.LONG, Kind.VECTOR, [-2**63, 0, 2**63 - 1]),
    (TypeCode.LONG, Kind.OPTIONAL_VECTOR, [None, -5, None]),
    (TypeCode.LONG, Kind.CONSTANT, -7),
    (TypeCode.DOUBLE, Kind.VECTOR, [0.5, -1e300, float("inf")]),
    (TypeCode.DOUBLE, Kind.OPTIONAL_VECTOR, [0.25, None, -3.0]),
    (TypeCode.DOUBLE, Kind.CONSTANT, 2.5),
    (TypeCode.STRING, Kind.VECTOR, ["a", "", "grüße ✓" * 20]),
    (TypeCode.STRING, Kind.OPTIONAL_VECTOR, ["x", None, ""]),
    (TypeCode.STRING, Kind.CONSTANT, "same"),
    (TypeCode.CUSTOM_BOOL, Kind.VECTOR, [0, 1, 2]),
    (TypeCode.CUSTOM_BOOL, Kind.OPTIONAL_VECTOR, [0, None, 2]),
    (TypeCode.CUSTOM_BOOL, Kind.CONSTANT, 1),
    (TypeCode.EMBEDDING, Kind.VECTOR, [[1.5, -2.0] * 10, [], [0.25]]),
    (TypeCode.EMBEDDING, Kind.OPTIONAL_VECTOR, [None, [3.0] * 7, None]),
    (TypeCode.EMBEDDING, Kind.CONSTANT, [1.0, 2.0, 3.0]),
    (TypeCode.ENTITY_LIST, Kind.VECTOR, [[(False, 5), (True, 9)], [], [(2, U64_MAX)] * 5]),
    (TypeCode.VALUE_TYPE, Kind.VECTOR, [6, 0, 3]),
    (TypeCode.ID1, Kind.VECTOR, [1, 0, U64_MAX]),
    (TypeCode.ID2, Kind.VECTOR, [2, 3, 4]),
    (TypeCode.ID3, Kind.VECTOR, [U64_MAX, 5, 6]),
    (TypeCode.ID4, Kind.VECTOR, [0, 1, 65535]),
    (TypeCode.ID5, Kind.VECTOR, [7, 8, 9]),
    (TypeCode.ID6, Kind.VECTOR, [0, 2**31, 2**32 - 1]),
    (TypeCode.COMMIT_HASH, Kind.VECTOR, [0xdeadbeef, U64_MAX, 0]),
    (TypeCode.PROPERTY_NULL, Kind.CONSTANT, None),
]

ROWS = Column("rows", TypeCode.LONG, Kind.VECTOR, [10, 20, 30])


def _values(type_code, values):
    if type_code in (TypeCode.UNSIGNED_LONG, TypeCode.ID1, TypeCode.ID3, TypeCode.COMMIT_HASH) and \
            isinstance(values, list) and None not in values:
        return np.array(values, dtype=np.uint64)
    return values


def form_responses() -> list[bytes]:
    responses = []
    for type_code, kind, values in FORMS:
        batch = [ROWS, Column("c", type_code, kind, _values(type_code, values))]
        responses.append(result_response([batch]))
        responses.append(result_response([batch, batch, batch], max_payload=16))
    return responses


# (reply, error text): failures along every path that ends a query early.
FAILURES = [
    (Reply(REPRESENTATIVE, close_after=len(REPRESENTATIVE) // 2), "Connection closed mid-chunk"),
    (protocol_error_response("boom"), "Protocol error from server: boom"),
    (error_response(Status.EXEC_ERROR, "late"), "EXEC_ERROR: late"),
    (result_response([[ROWS, Column("c", TypeCode.STRING, Kind.OPTIONAL_CONST, "s")]]),
     "Can not check result for column of kind 560"),
    (result_response([[Column("ids", TypeCode.ID_LIST, Kind.VECTOR, [[1, 2]])]]),
     "Can not check result for column of kind 270"),
]


def run(server: ReferenceServer, rounds: int) -> list[str]:
    problems = []
    forms = form_responses()
    for round_number in range(rounds):
        client = KorvelProtoClient(server.host, server.port_text)
        client.connect()
        for response in forms:
            server.script([response])
            result = client.query(QUERY)
            if len(result["data"]["rows"]) not in (3, 9):
                problems.append(f"round {round_number}: wrong row count")
        server.script([REPRESENTATIVE])
        wrong = difference(client.query(QUERY), REPRESENTATIVE_EXPECTED)
        if wrong:
            problems.append(f"round {round_number}: {wrong}")
        for reply, message in FAILURES:
            server.script([reply])
            try:
                client.query(QUERY)
                problems.append(f"round {round_number}: no failure, expected {message!r}")
            except RuntimeError as error:
                if str(error) != message:
                    problems.append(f"round {round_number}: {error!r}, expected {message!r}")
            if not client.is_connected():
                client.connect()
        del client
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    with ReferenceServer() as server:
        problems = run(server, args.rounds)
    queries = args.rounds * (2 * len(FORMS) + 1 + len(FAILURES))
    print(f"query mix: {args.rounds} rounds, {queries} queries, {len(problems)} problems")
    for problem in problems[:20]:
        print("  PROBLEM", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

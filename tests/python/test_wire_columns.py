"""The wire column table of the native module against what query does and what the package and the
reference server derive from it."""

import pytest

from korvelproto.result_columns import DTYPES
from korvelproto.testing import Column, Kind, TypeCode, batch_stream, result_response
from korvelproto.wire_columns import KINDS, ROWS

ROW_COUNT = Column("rows", TypeCode.LONG, Kind.VECTOR, [1])

# A value of each wire type whose sample is not the number 1.
SAMPLES = {TypeCode.STRING: "a", TypeCode.EMBEDDING: [1.0], TypeCode.ID_LIST: [1],
           TypeCode.ENTITY_LIST: [(False, 1)], TypeCode.PROPERTY_NULL: None}


def sample_column(type_code: int, kind: int) -> Column:
    value = SAMPLES.get(TypeCode(type_code), 1)
    return Column("c", type_code, kind, [value] if kind in (Kind.VECTOR, Kind.OPTIONAL_VECTOR) else value)


def test_the_table_lists_every_accepted_pair_once():
    pairs = [(row.type, row.kind) for row in ROWS]
    assert len(pairs) == len(set(pairs)) == 35


def test_every_type_name_of_the_table_has_its_python_form():
    assert {row.dtype for row in ROWS if row.dtype is not None} == set(DTYPES)


@pytest.mark.parametrize("row", ROWS, ids=[f"{row.type_name}-{row.kind_name}" for row in ROWS])
def test_query_gives_each_pair_the_type_name_of_the_table_or_refuses_it(server, client, row):
    server.set_default(result_response([[ROW_COUNT, sample_column(row.type, row.kind)]]))
    if row.dtype is None:
        with pytest.raises(RuntimeError, match="^Can not check result for column of kind [0-9]+$"):
            client.query("q")
    else:
        assert client.query("q")["dtypes"] == {"rows": "Int64", "c": row.dtype}


def test_the_reference_encoder_refuses_exactly_the_pairs_outside_the_table():
    refused = set()
    for type_code in TypeCode:
        for kind in Kind:
            try:
                batch_stream([sample_column(type_code, kind)])
            except ValueError as error:
                assert str(error) == f"column 'c': type {int(type_code)} cannot be encoded with kind {int(kind)}"
                refused.add((type_code, kind))
    assert refused == {(type_code, kind) for type_code in TypeCode for kind in Kind if kind not in KINDS[type_code]}

"""The parts of a partitioned read: their forms, their binding, the one-state rule and a part's error."""

import pickle

import pytest

import korvelproto
from korvelproto import ConnectionSettings, Partition, Partitions
from korvelproto.partitions import one_state, partition_error

MODULO = "MATCH (p:Person) WHERE id(p) % $partitions = $partition RETURN id(p) AS id"


def test_the_three_forms_give_their_parts_in_order():
    assert list(Partitions(["RETURN 1 AS x", "RETURN 2 AS x"])) == [
        Partition(0, "RETURN 1 AS x"), Partition(1, "RETURN 2 AS x")]
    ranged = Partitions("MATCH (p) WHERE id(p) >= $low RETURN p", [{"low": 0}, {"low": 1000}])
    assert [part.params for part in ranged] == [{"low": 0}, {"low": 1000}]
    modulo = Partitions.modulo(MODULO, 3)
    assert len(modulo) == 3 and modulo[2] == Partition(2, MODULO, {"partition": 2, "partitions": 3})
    assert korvelproto.bind_parameters(modulo[1].cypher, modulo[1].params) == \
        "MATCH (p:Person) WHERE id(p) % 3 = 1 RETURN id(p) AS id"
    # $partitions may be left out: the count is the user's to write.
    assert [part.params for part in Partitions.modulo("MATCH (p) WHERE id(p) % 2 = $partition RETURN p", 2)] == [
        {"partition": 0}, {"partition": 1}]


def test_partitions_travel_by_pickle():
    partitions = Partitions.modulo(MODULO, 8)
    assert pickle.loads(pickle.dumps(partitions)) == partitions


@pytest.mark.parametrize("make, error, text", [
    (lambda: Partitions.modulo("MATCH (p) RETURN p", 4), korvelproto.ParameterError, "uses $partition"),
    (lambda: Partitions.modulo(MODULO, 0), korvelproto.InvalidSettingError, "at least 1"),
    (lambda: Partitions.modulo(MODULO, True), TypeError, "bool"),
    (lambda: Partitions([]), korvelproto.InvalidSettingError, "at least one partition"),
    (lambda: Partitions(["RETURN 1", b"RETURN 2"]), TypeError, "partition 1"),
    (lambda: Partitions("RETURN $x AS x", {"x": 1}), TypeError, "one per partition"),
    (lambda: Partitions(["RETURN $x AS x"], [{"x": 1}]), TypeError, "one query text"),
    # A misfit of one part names the part before anything is sent.
    (lambda: Partitions("RETURN $x AS x", [{"x": 1}, {"y": 2}]), korvelproto.ParameterError, "Partition 1 of 2"),
    (lambda: Partitions("RETURN $x AS x", [{"x": 1}, {"x": b"raw"}]), TypeError, "Partition 1 of 2"),
])
def test_misfits_are_refused_when_the_partitions_are_made(make, error, text):
    with pytest.raises(error, match=text.replace("$", r"\$")):
        make()


@pytest.mark.parametrize("pinned, consistent, refused", [
    ({}, True, True),
    ({"commit": "head"}, True, True),
    ({"commit": "ab12"}, True, False),
    ({"commit": 0}, True, False),
    ({"change": 0}, True, False),
    ({}, False, False),
])
def test_every_part_reads_one_state_unless_the_caller_says_otherwise(pinned, consistent, refused):
    settings = ConnectionSettings("127.0.0.1", 1, **pinned)
    if refused:
        with pytest.raises(korvelproto.InvalidSettingError, match="consistent=False"):
            one_state(settings, consistent)
    else:
        assert one_state(settings, consistent) is settings


def test_the_error_of_a_part_keeps_its_class_and_attributes_and_names_the_part():
    error = korvelproto.QueryError("Unknown label")
    error.status, error.code = "SEMANTIC_ERROR", 2
    named = partition_error(error, Partition(5, "q"), 8)
    assert type(named) is korvelproto.QueryError and (named.status, named.code, named.partition) == (
        "SEMANTIC_ERROR", 2, 5)
    assert str(named) == "Partition 5 of 8: Unknown label" and str(error) == "Unknown label"
    travelled = pickle.loads(pickle.dumps(named))
    assert (type(travelled), str(travelled), travelled.partition) == (korvelproto.QueryError, str(named), 5)

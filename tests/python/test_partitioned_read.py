"""A result read in parts over several connections: read_arrow and stream_partitions against the
reference server, their order, failures, cancels, memory bound and connections."""

import os
import re
import signal
import threading
import time

import pyarrow as pa
import pytest

import korvelproto
from _korvelproto import live_arrow_arrays
from korvelproto import ConnectionSettings, Partitions, read_arrow, stream_partitions
from korvelproto.testing import (OK_HEAD, Column, Kind, Reply, Status, TypeCode, error_packet, http_response,
                                 result_packets, result_response)

PARTS = 8
QUERIES = [f"MATCH (p) WHERE id(p) % 8 = {index} RETURN p.n AS n, p.name AS name" for index in range(PARTS)]
WHOLE = "MATCH (p) RETURN p.n AS n, p.name AS name"
REQUEST_LINE = re.compile(rb"POST /query\?graph=default&commit=(.*)&change=(.*) HTTP/1\.1")


def batch(values: list[int]) -> list[Column]:
    return [Column("n", TypeCode.LONG, Kind.VECTOR, values),
            Column("name", TypeCode.STRING, Kind.VECTOR, [f"name {value}" for value in values])]


def part_batches(index: int) -> list[list[Column]]:
    """Partition i's rows in three batches of its own sizes, the last one empty for odd parts."""
    start = index * 1000
    sizes = [index + 1, 7 * index + 3, 0 if index % 2 else 50]
    batches, position = [], start
    for size in sizes:
        batches.append(batch(list(range(position, position + size))))
        position += size
    return batches


def serve_parts(server, replies: dict[int, Reply] | None = None) -> None:
    """Each partition's query answered with its batches (or the reply given), the whole query
    with every part's batches in order."""
    whole = [columns for index in range(PARTS) for columns in part_batches(index)]
    answers = {query: Reply(result_response(part_batches(index), time=0.25)) for index, query in enumerate(QUERIES)}
    answers.update({QUERIES[index]: reply for index, reply in (replies or {}).items()})
    server.add_results({**answers, WHOLE: Reply(result_response(whole, time=1.0))})


@pytest.fixture
def settings(server) -> ConnectionSettings:
    return ConnectionSettings(server.host, server.port, commit="c0ffee", timeout=60)


def wait_until_every_connection_is_closed(server) -> None:
    """Waits for the server to see every connection it accepted closed: none is left open. Stalled
    answers are released first: a connection's thread notices the close only once it reads again."""
    server.release()
    deadline = time.monotonic() + 30
    while server.closed_connections() < server.connections():
        assert time.monotonic() < deadline, "a connection of the read was left open"
        time.sleep(0.005)


def stalled(index: int) -> Reply:
    """Partition i's answer, stalled before its first chunk until the server is released (or 60 s pass)."""
    return Reply(result_response(part_batches(index)), stall_after=len(OK_HEAD) + 4, stall_seconds=60)


@pytest.mark.parametrize("connections", [1, 3, 8])
def test_the_parts_read_together_equal_the_whole_query_row_for_row(server, settings, connections):
    serve_parts(server)
    accepted_before, threads_before = server.connections(), threads_of_this_process()
    table = read_arrow(settings, Partitions(QUERIES), connections=connections)
    assert threads_of_this_process() == threads_before
    with settings.connect() as client:
        whole = client.query_arrow(WHOLE)
    assert table.equals(whole)
    assert table.column("n").to_pylist() == whole.column("n").to_pylist()
    assert table.schema.metadata == {b"time": repr(0.25 * PARTS).encode()}
    # A thread that finds every part taken never connects.
    assert server.connections() - accepted_before <= connections + 1
    wait_until_every_connection_is_closed(server)


def test_each_part_is_read_as_query_arrow_reads_one_result_constants_included(server, settings):
    def with_constant(index: int) -> list[list[Column]]:
        return [columns + [Column("c", TypeCode.LONG, Kind.CONSTANT, index * 10 + number)]
                for number, columns in enumerate(part_batches(index))]

    server.add_results({query: result_response(with_constant(index)) for index, query in enumerate(QUERIES)})
    table = read_arrow(settings, Partitions(QUERIES), connections=3)
    with settings.connect() as client:
        parts = [client.query_arrow(query) for query in QUERIES]
    assert table.equals(pa.concat_tables(parts))
    assert set(table.column("c").to_pylist()) == {index * 10 for index in range(PARTS)}


def threads_of_this_process() -> int:
    return len(os.listdir("/proc/self/task"))


def test_the_table_is_in_partition_order_whatever_part_arrives_first(server, settings):
    serve_parts(server, {0: stalled(0)})
    releaser = threading.Thread(target=lambda: (server.wait_for_requests(PARTS), server.release()))
    releaser.start()
    table = read_arrow(settings, Partitions(QUERIES))
    releaser.join()
    expected = [value for index in range(PARTS) for columns in part_batches(index) for value in columns[0].values]
    assert table.column("n").to_pylist() == expected


def test_a_stream_gives_batches_as_they_arrive_each_with_its_part(server, settings):
    serve_parts(server, {0: stalled(0)})
    expected = {index: [value for columns in part_batches(index) for value in columns[0].values]
                for index in range(PARTS)}
    seen: list[int] = []
    rows: dict[int, list[int]] = {index: [] for index in range(PARTS)}
    released_at = None
    with stream_partitions(settings, Partitions(QUERIES), connections=PARTS) as stream:
        for part, record_batch in stream:
            seen.append(part.index)
            rows[part.index] += record_batch.column("n").to_pylist()
            if released_at is None and all(rows[index] == expected[index] for index in range(1, PARTS)):
                released_at = len(seen)
                server.release()  # part 0 comes only once every other part has given its rows
    assert released_at is not None and 0 not in seen[:released_at] and seen[-1] == 0
    assert rows == expected
    assert stream.time == 0.25 * (PARTS - 1)  # part 0's answer carries no time


@pytest.mark.parametrize("empty", [[3], [0, 7], list(range(PARTS))], ids=["one", "first and last", "all"])
def test_empty_parts_have_the_schema_and_no_rows(server, settings, empty):
    serve_parts(server, {index: Reply(result_response([batch([])])) for index in empty})
    table = read_arrow(settings, Partitions(QUERIES), connections=3)
    expected = [value for index in range(PARTS) if index not in empty
                for columns in part_batches(index) for value in columns[0].values]
    assert table.column("n").to_pylist() == expected
    assert table.schema.names == ["n", "name"]
    assert table.schema.field("n").type == pa.int64() and table.schema.field("name").type == pa.string()


def test_a_part_whose_schema_differs_is_named(server, settings):
    other = [Column("n", TypeCode.DOUBLE, Kind.VECTOR, [1.5]), Column("name", TypeCode.STRING, Kind.VECTOR, ["x"])]
    serve_parts(server, {5: Reply(result_response([other]))})
    with pytest.raises(korvelproto.ProtocolError) as raised:
        read_arrow(settings, Partitions(QUERIES), connections=1)
    assert str(raised.value) == ("Partition 5 of 8: its result's schema (n: double not null, name: string not null) "
                                 "differs from that of partition 0 (n: int64 not null, name: string not null)")
    assert raised.value.partition == 5
    wait_until_every_connection_is_closed(server)


def failing_mid_read(index: int) -> Reply:
    packets = result_packets(part_batches(index)[:1], batch_end_after_last=True)
    return Reply(http_response(packets + [error_packet(Status.EXEC_ERROR, "division by zero")]))


def broken_mid_read(index: int) -> Reply:
    response = result_response(part_batches(index))
    return Reply(response, close_after=len(response) - 20)


@pytest.mark.parametrize("reply, error, text", [
    (failing_mid_read, korvelproto.QueryError, "Partition 3 of 8: EXEC_ERROR: division by zero"),
    (broken_mid_read, korvelproto.KorvelConnectionError, "Partition 3 of 8: Connection closed mid-chunk"),
], ids=["server error", "broken connection"])
def test_a_failing_part_stops_the_others_and_raises_its_error_naming_it(server, settings, reply, error, text):
    # The other parts stall: only the failure's stop ends them before a minute has passed.
    serve_parts(server, {index: stalled(index) for index in range(PARTS) if index != 3} | {3: reply(3)})
    threads_before = threads_of_this_process()
    with pytest.raises(error) as raised:
        read_arrow(settings, Partitions(QUERIES))
    assert threads_of_this_process() == threads_before
    assert str(raised.value) == text
    assert raised.value.partition == 3
    if error is korvelproto.QueryError:
        assert raised.value.status == "EXEC_ERROR"
    wait_until_every_connection_is_closed(server)


def test_cancel_from_another_thread_ends_a_stalled_read(server, settings):
    serve_parts(server, {index: stalled(index) for index in range(PARTS)})
    read = korvelproto.PartitionedRead(settings, Partitions(QUERIES))
    canceller = threading.Thread(target=lambda: (server.wait_for_requests(PARTS), read.cancel()))
    canceller.start()
    with read, pytest.raises(korvelproto.QueryCancelledError) as raised:
        read.read_all()
    canceller.join()
    assert str(raised.value) == "Query cancelled"
    wait_until_every_connection_is_closed(server)


def test_a_part_past_the_timeout_raises_its_timeout(server, settings):
    serve_parts(server, {6: stalled(6)})
    with pytest.raises(korvelproto.QueryTimeoutError) as raised:
        read_arrow(settings.replace(timeout=0.5), Partitions(QUERIES), connections=2)
    assert str(raised.value) == "Partition 6 of 8: Query timed out after 0.5 s"
    wait_until_every_connection_is_closed(server)


@pytest.mark.parametrize("pinned, sent", [
    ({"commit": "c0ffee"}, (b"c0ffee", b"head")),
    ({"change": 42}, (b"head", b"2a")),
])
def test_every_part_reads_the_pinned_state(server, settings, pinned, sent):
    serve_parts(server)
    read_arrow(ConnectionSettings(server.host, server.port, **pinned), Partitions(QUERIES), connections=3)
    lines = [request.split(b"\r\n", 1)[0] for request in server.requests()]
    assert len(lines) == PARTS
    assert all((match := REQUEST_LINE.fullmatch(line)) and match.groups() == sent for line in lines), lines


def test_settings_that_read_the_newest_state_are_refused_unless_inconsistency_is_asked_for(server):
    serve_parts(server)
    newest = ConnectionSettings(server.host, server.port)
    with pytest.raises(korvelproto.InvalidSettingError, match="name a commit or change"):
        read_arrow(newest, Partitions(QUERIES))
    assert server.requests() == []
    table = read_arrow(newest, Partitions(QUERIES), consistent=False)
    assert table.num_rows == sum(len(columns[0].values) for index in range(PARTS) for columns in part_batches(index))
    assert all(b"&commit=head&change=head " in request for request in server.requests())


def test_max_result_bytes_bounds_each_part_not_the_whole(server, settings):
    serve_parts(server)
    with settings.connect() as client:
        limit = client.query_arrow(WHOLE).nbytes * 6 // 10  # the largest part holds a fifth of the rows
        client.max_result_bytes = limit
        with pytest.raises(korvelproto.ResultTooLargeError):
            client.query_arrow(WHOLE)
    table = read_arrow(settings.replace(max_result_bytes=limit), Partitions(QUERIES), connections=2)
    assert table.nbytes > limit
    with pytest.raises(korvelproto.ResultTooLargeError) as raised:
        read_arrow(settings.replace(max_result_bytes=100), Partitions(QUERIES), connections=1)
    assert str(raised.value).startswith("Partition 0 of 8: ") and raised.value.partition == 0


def test_every_part_sends_the_settings_credentials(server, settings):
    serve_parts(server)
    read_arrow(settings.replace(token="secret-token"), Partitions(QUERIES), connections=3)
    requests = server.requests()
    assert len(requests) == PARTS
    assert all(b"\r\nAuthorization: Bearer secret-token\r\n" in request for request in requests)


def test_a_token_provider_that_fails_while_the_read_starts_stops_it(server, settings):
    serve_parts(server, {index: stalled(index) for index in range(PARTS)})
    calls = []

    def provider() -> str:
        calls.append(len(calls))
        if len(calls) == 3:
            raise RuntimeError("no token today")
        return "token"

    with pytest.raises(RuntimeError, match="no token today"):
        read_arrow(settings.replace(token_provider=provider), Partitions(QUERIES), connections=4)
    assert calls == [0, 1, 2]  # once per connection, until the one that failed
    wait_until_every_connection_is_closed(server)


@pytest.mark.parametrize("connections, error", [(0, korvelproto.InvalidSettingError), (True, TypeError),
                                                ("2", TypeError)])
def test_a_connection_count_that_cannot_be_is_refused(settings, connections, error):
    with pytest.raises(error):
        read_arrow(settings, Partitions(QUERIES), connections=connections)


def test_a_slow_consumer_holds_the_stream_at_its_bound(server, settings):
    connections, batches_per_part = 2, 40
    many = {index: Reply(result_response([batch([index * 100 + row]) for row in range(batches_per_part)]))
            for index in range(PARTS)}
    serve_parts(server, many)
    nodes_per_batch = 3  # the struct array and its two columns
    bound = (2 * connections + 1) * nodes_per_batch  # queued, one per connection waiting, the one held
    before = live_arrow_arrays()
    taken = 0
    with stream_partitions(settings, Partitions(QUERIES), connections=connections) as stream:
        for _part, record_batch in stream:
            taken += 1
            if taken == 1:  # the threads run ahead until they wait for room
                deadline = time.monotonic() + 30
                while live_arrow_arrays() - before < bound:
                    assert time.monotonic() < deadline, "the threads did not fill the queue"
                    time.sleep(0.005)
            assert live_arrow_arrays() - before <= bound
            del record_batch
    assert taken == PARTS * batches_per_part
    assert live_arrow_arrays() == before


def test_leaving_a_stream_early_stops_the_read_and_closes_its_connections(server, settings):
    serve_parts(server, {index: stalled(index) for index in range(1, PARTS)})
    with stream_partitions(settings, Partitions(QUERIES), connections=PARTS) as stream:
        part, _ = next(iter(stream))
        assert part.index == 0
    wait_until_every_connection_is_closed(server)
    assert list(stream) == []


def test_ctrl_c_ends_the_read_and_closes_its_connections(server, settings):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    serve_parts(server, {index: stalled(index) for index in range(PARTS)})
    interrupter = threading.Thread(target=lambda: (server.wait_for_requests(PARTS),
                                                   os.kill(os.getpid(), signal.SIGINT)))
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            read_arrow(settings, Partitions(QUERIES))
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
    wait_until_every_connection_is_closed(server)


def test_parts_that_the_server_describes_differently_still_form_one_table(server, settings):
    """A part whose texts are all null (the Null type), one whose numbers may be null, and an empty
    one without columns join the others; the stream gives each batch in its part's schema."""
    all_null = [Column("n", TypeCode.LONG, Kind.VECTOR, [7]), Column("name", TypeCode.PROPERTY_NULL, Kind.CONSTANT)]
    nullable = [Column("n", TypeCode.LONG, Kind.OPTIONAL_VECTOR, [None, 9]),
                Column("name", TypeCode.STRING, Kind.VECTOR, ["a", "b"])]
    serve_parts(server, {2: Reply(result_response([all_null])), 4: Reply(result_response([nullable])),
                         6: Reply(result_response([]))})
    table = read_arrow(settings, Partitions(QUERIES), connections=3)
    assert table.schema.field("n").type == pa.int64() and table.schema.field("name").type == pa.string()
    rows = {index: [] for index in range(PARTS)}
    for index in range(PARTS):
        if index not in (2, 4, 6):
            rows[index] = [(value, f"name {value}") for columns in part_batches(index) for value in columns[0].values]
    rows[2], rows[4] = [(7, None)], [(None, "a"), (9, "b")]
    assert list(zip(table.column("n").to_pylist(), table.column("name").to_pylist())) == [
        row for index in range(PARTS) for row in rows[index]]
    with stream_partitions(settings, Partitions(QUERIES), connections=2) as stream:
        types = {part.index: batch.schema.field("name").type for part, batch in stream if batch.num_rows}
    assert types[2] == pa.null() and types[0] == pa.string()

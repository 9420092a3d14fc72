"""korvelproto.otel against the reference server, read through OpenTelemetry's SDK and its
in-memory span exporter: one CLIENT span per query with the database attributes, errors named by
their class, the query's text only when asked for, never a parameter's value."""

import sys

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import korvelproto
import korvelproto.otel
from korvelproto.testing import Column, Kind, TypeCode, error_response, result_response

BATCHES = [[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])], [Column("n", TypeCode.LONG, Kind.VECTOR, [3])]]
RESPONSE = result_response(BATCHES)
TEXT = "MATCH (p) WHERE p.x = $x RETURN p.n AS n"
VALUE = "pv-Ot71-geheim"
BOUND = korvelproto.bind_parameters(TEXT, {"x": VALUE})


@pytest.fixture
def spans():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield exporter, provider
    korvelproto.otel.uninstrument()


def test_each_query_is_a_client_span_with_the_database_attributes(server, spans):
    exporter, provider = spans
    korvelproto.otel.instrument(provider)
    server.add_result(BOUND, RESPONSE)
    with korvelproto.connect(server.host, server.port, graph="people") as client:
        client.query(TEXT, {"x": VALUE})
        client.query_arrow(TEXT, {"x": VALUE})
    finished = exporter.get_finished_spans()
    assert [span.name for span in finished] == ["query people", "query people"]
    for span, call in zip(finished, ["query", "query_arrow"]):
        assert span.kind is SpanKind.CLIENT
        assert span.status.status_code is StatusCode.UNSET
        assert dict(span.attributes) == {
            "db.system.name": "korveldb", "db.system": "korveldb", "db.namespace": "people",
            "db.operation.name": "query", "server.address": "127.0.0.1", "server.port": server.port,
            "korvelproto.call": call, "db.response.returned_rows": 3, "korvelproto.batches": 2,
            "korvelproto.response_bytes": len(RESPONSE)}
        assert span.instrumentation_scope.name == "korvelproto"


def test_a_failed_query_sets_the_error_class_and_the_text_comes_only_when_asked_for(server, spans):
    exporter, provider = spans
    korvelproto.otel.instrument(provider, include_query_text=True)
    server.add_result(BOUND, error_response(3, f"no property {VALUE}"))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(korvelproto.QueryError):
            client.query(TEXT, {"x": VALUE})
    span, = exporter.get_finished_spans()
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "QueryError")
    assert span.attributes["error.type"] == "QueryError"
    assert span.attributes["db.query.text"] == TEXT
    assert span.events == ()  # no exception event, whose message would quote the server's text
    assert all(VALUE not in str(value) for value in span.attributes.values())


def test_instrument_replaces_itself_and_uninstrument_stops_the_spans(server, spans):
    exporter, provider = spans
    korvelproto.otel.instrument(provider)
    korvelproto.otel.instrument(provider)
    server.add_result("q", RESPONSE)
    with korvelproto.connect(server.host, server.port) as client:
        client.query("q")
        korvelproto.otel.uninstrument()
        client.query("q")
    assert len(exporter.get_finished_spans()) == 1
    assert "db.query.text" not in exporter.get_finished_spans()[0].attributes


def test_without_opentelemetry_instrument_says_how_to_install_it(monkeypatch):
    for name in [name for name in sys.modules if name == "opentelemetry" or name.startswith("opentelemetry.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "opentelemetry", None)  # its import fails, as when it is not installed
    with pytest.raises(ImportError, match=r"^this needs opentelemetry.trace, which is not installed: .*\[otel\]"):
        korvelproto.otel.instrument()
    assert korvelproto.otel._installed is None

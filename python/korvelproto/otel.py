"""OpenTelemetry spans of queries, built on the query hooks (the extra "otel": opentelemetry-api).

>>> import korvelproto.otel
>>> korvelproto.otel.instrument()  # every query of every client from now on is a span
>>> korvelproto.otel.uninstrument()

Each query is one span of kind CLIENT named "query GRAPH", after the database conventions:
``db.system.name`` (and the older ``db.system``) "korveldb", ``db.namespace`` the graph,
``db.operation.name`` "query", ``server.address`` and ``server.port``, and at the end
``db.response.returned_rows``, ``korvelproto.batches`` and ``korvelproto.response_bytes``;
``korvelproto.call`` names the method. A failed query sets ``error.type`` to the exception's class
and the span's status to ERROR with that class as its description (an error's text may quote the
query, so it is left out). The query's text goes into ``db.query.text`` only with
``include_query_text=True``: the text as written, whose ``$name`` tokens never carry a parameter's value.
"""

from typing import TYPE_CHECKING, Any

from . import __version__
from .query_hooks import QueryEvent, QueryHookHandle, add_query_hook
from .result_columns import require

if TYPE_CHECKING:
    from opentelemetry.trace import Span, TracerProvider

__all__ = ["instrument", "uninstrument"]

_installed: QueryHookHandle | None = None


class _SpanHook:
    """The query hook that starts a span at each query's start and ends it at its end."""

    def __init__(self, trace: Any, tracer_provider: "TracerProvider | None", include_query_text: bool) -> None:
        self._trace = trace
        self._tracer = trace.get_tracer("korvelproto", __version__, tracer_provider=tracer_provider)
        self._include_query_text = include_query_text
        self._spans: dict[int, "Span"] = {}

    def __call__(self, event: QueryEvent) -> None:
        if event.stage == "start":
            self._spans[event.query_id] = self._tracer.start_span(
                f"query {event.graph}", kind=self._trace.SpanKind.CLIENT, attributes=self._start_attributes(event))
            return
        span = self._spans.pop(event.query_id, None)
        if span is None:
            return  # the query began before instrument() was called
        span.set_attributes({"db.response.returned_rows": event.rows, "korvelproto.batches": event.batches,
                             "korvelproto.response_bytes": event.bytes})
        if event.exception is not None:
            error_type = type(event.exception).__name__
            span.set_attribute("error.type", error_type)
            span.set_status(self._trace.Status(self._trace.StatusCode.ERROR, error_type))
        span.end()

    def _start_attributes(self, event: QueryEvent) -> dict[str, str | int]:
        attributes: dict[str, str | int] = {
            "db.system.name": "korveldb", "db.system": "korveldb", "db.namespace": event.graph,
            "db.operation.name": "query", "server.address": event.host, "korvelproto.call": event.call}
        if event.port.isdigit():
            attributes["server.port"] = int(event.port)
        if self._include_query_text:
            attributes["db.query.text"] = event.text
        return attributes


def instrument(tracer_provider: "TracerProvider | None" = None, *, include_query_text: bool = False) -> None:
    """Makes every query of every client a span of ``tracer_provider`` (default: the global one),
    replacing an earlier ``instrument()``. Without opentelemetry-api, ImportError says how to
    install it (the extra "otel")."""
    global _installed
    trace = require("opentelemetry.trace", "otel").trace
    uninstrument()
    _installed = add_query_hook(_SpanHook(trace, tracer_provider, include_query_text))


def uninstrument() -> None:
    """Stops making spans of queries; nothing happens when ``instrument()`` was not called."""
    global _installed
    if _installed is not None:
        _installed.remove()
        _installed = None

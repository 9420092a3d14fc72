"""What a client shows of itself: its server, graph, commit, change, TLS and state, once, for its
``repr`` and for the table that Jupyter shows (``_repr_html_``). The asynchronous client describes
the blocking client it drives with the same functions. Nothing here shows a credential or header.
"""

import html
from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .client import Client

__all__ = ["describe", "describe_html", "describe_repr"]


@dataclass(frozen=True)
class _Facts:
    server: str
    graph: str
    commit: str | None
    change: int | None
    tls: str | None  # None: no TLS
    state: str


def _facts(client: "Client") -> _Facts:
    tls = None if not client.tls else "verified" if client.tls_verify else "unverified"
    return _Facts(f"{client.host}:{client.port}", client.graph, client.commit, client.change, tls, _state(client))


def _state(client: "Client") -> str:
    native = client._native  # pyright: ignore[reportPrivateUsage]  (the package's own client)
    if native.query_running():
        return "query running"
    if native.stream_open():
        return "stream open"
    if client.connected:
        return "connected"
    if native.reconnects_at_next_query():
        return "not connected (the next query reconnects)"
    return "not connected"


def describe(client: "Client") -> list[tuple[str, str]]:
    """(label, value) pairs: "server", "graph", "commit", "change" ("newest" for none), "TLS"
    ("off", "verified" or "unverified") and "state"."""
    facts = _facts(client)
    return [("server", facts.server), ("graph", facts.graph), ("commit", facts.commit or "newest"),
            ("change", "newest" if facts.change is None else str(facts.change)), ("TLS", facts.tls or "off"),
            ("state", facts.state)]


def describe_repr(type_name: str, client: "Client") -> str:
    """``<type_name server graph='...' [commit='...'] [change=N] [tls [unverified]] state>``."""
    facts = _facts(client)
    parts = [facts.server, f"graph={facts.graph!r}"]
    if facts.commit is not None:
        parts.append(f"commit={facts.commit!r}")
    if facts.change is not None:
        parts.append(f"change={facts.change}")
    if facts.tls is not None:
        parts.append("tls" if facts.tls == "verified" else "tls unverified")
    parts.append(facts.state)
    return f"<{type_name} {' '.join(parts)}>"


def describe_html(type_name: str, client: "Client") -> str:
    """A small HTML table of ``describe(client)`` under the type's name, every text escaped."""
    rows = "".join(f"<tr><th style=\"text-align:left\">{html.escape(label)}</th><td>{html.escape(value)}</td></tr>"
                   for label, value in describe(client))
    return f"<table><caption>{html.escape(type_name)}</caption>{rows}</table>"

"""The settings of a connection as a value: ``korvelproto.ConnectionSettings``."""

import dataclasses
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .client import Client

_HIDDEN = "<hidden>"


@dataclasses.dataclass(frozen=True, repr=False)
class ConnectionSettings:
    """Everything a ``Client`` is made with, as one value that can be kept, compared and pickled,
    so that a worker process or another machine makes the same client: ``settings.connect()``.

    The fields are ``connect()``'s arguments. A ``token_provider`` travels as pickle takes it (a
    function of a module, or an object of a class, that the other side can import; a lambda
    cannot). The ``repr`` shows no password, token or header value. ``Client.settings`` gives a
    client's own.
    """

    host: str
    port: int | str
    graph: str | None = None
    commit: str | int | None = None
    change: int | None = None
    connect_timeout: float | None = None
    timeout: float | None = None
    max_result_bytes: int | None = None
    reuse_bytes: int | None = None
    auth: tuple[str, str] | None = None
    token: str | None = None
    token_provider: Callable[[], str] | None = None
    headers: Mapping[str, str] | None = None
    tls: bool = False
    tls_verify: bool = True
    tls_ca_file: str | None = None
    tls_cert_file: str | None = None
    tls_key_file: str | None = None
    tls_server_name: str | None = None

    def client(self) -> "Client":
        """A client with these settings, not connected yet."""
        from .client import Client

        return Client(**self._arguments())

    def connect(self) -> "Client":
        """A client with these settings, connected."""
        return self.client().connect()

    def replace(self, **changes: Any) -> "ConnectionSettings":
        """The same settings with some changed."""
        return dataclasses.replace(self, **changes)

    def _arguments(self) -> dict[str, Any]:
        arguments = {field.name: getattr(self, field.name) for field in dataclasses.fields(self)}
        arguments["headers"] = dict(self.headers) if self.headers is not None else None
        return arguments

    def __repr__(self) -> str:
        shown = []
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if value == field.default and field.name not in ("host", "port"):
                continue
            shown.append(f"{field.name}={_shown(field.name, value)}")
        return f"ConnectionSettings({', '.join(shown)})"


def _shown(name: str, value: Any) -> str:
    """A field's value in the repr, with its secrets hidden."""
    if name == "auth":
        return f"({value[0]!r}, {_HIDDEN!r})"
    if name == "token":
        return repr(_HIDDEN)
    if name == "headers":
        return "{" + ", ".join(f"{key!r}: {_HIDDEN!r}" for key in value) + "}"
    if name == "token_provider":
        return getattr(value, "__qualname__", type(value).__qualname__)
    return repr(value)


def settings_of(client: "Client") -> ConnectionSettings:
    """The settings a client has now (``Client.settings``)."""
    return ConnectionSettings(
        host=client.host, port=int(client.port), graph=client.graph, commit=client.commit, change=client.change,
        connect_timeout=client.connect_timeout, timeout=client.timeout, max_result_bytes=client.max_result_bytes,
        reuse_bytes=client.reuse_bytes, auth=client.auth, token=client.token, token_provider=client.token_provider,
        headers=client.headers or None, tls=client.tls, tls_verify=client.tls_verify, tls_ca_file=client.tls_ca_file,
        tls_cert_file=client.tls_cert_file, tls_key_file=client.tls_key_file, tls_server_name=client.tls_server_name)


CONNECTION_FIELDS = frozenset({"host", "port", "tls", "tls_verify", "tls_ca_file", "tls_cert_file", "tls_key_file",
                               "tls_server_name"})
"""The settings an open connection was made with: changing them changes nothing of that connection."""

_CREDENTIAL_FIELDS = ("auth", "token", "token_provider")


def apply_settings(client: Any, settings: ConnectionSettings) -> frozenset[str]:
    """Gives ``client`` (a ``Client``, or a client with the same settings properties) every setting
    of ``settings`` it does not have already, and returns the names of those it changed. Host and
    port are a client's for life and left alone; ``settings`` should be a client's own
    (``settings_of``), whose defaults are spelled out as the client reads them."""
    changed = frozenset(name for name in _SETTABLE_FIELDS if _read(client, name) != _value(settings, name))
    for name in sorted(changed - set(_CREDENTIAL_FIELDS)):
        setattr(client, name, getattr(settings, name))
    if changed & set(_CREDENTIAL_FIELDS):
        _apply_credentials(client, settings)
    return changed


_SETTABLE_FIELDS = tuple(field.name for field in dataclasses.fields(ConnectionSettings) if field.name not in ("host", "port"))


def _read(client: Any, name: str) -> Any:
    """A setting as a client reads it, in the form ``settings_of`` gives it."""
    value = getattr(client, name)
    return dict(value) if name == "headers" else value


def _value(settings: ConnectionSettings, name: str) -> Any:
    """A field's value as compared: no headers and empty headers are the same."""
    value = getattr(settings, name)
    return dict(value or {}) if name == "headers" else value


def _apply_credentials(client: Any, settings: ConnectionSettings) -> None:
    """At most one credential is in use, and setting one replaces the others."""
    for name in _CREDENTIAL_FIELDS:
        if getattr(settings, name) is not None:
            setattr(client, name, getattr(settings, name))
            return
    for name in _CREDENTIAL_FIELDS:
        setattr(client, name, None)

"""The credentials a client sends: their types, the token provider's call and the warning for
credentials sent in the clear.

The native client keeps the Authorization value it sends (and checks it); this module keeps what
the caller gave, since a token provider is Python code that runs before each request. No text made
here shows a credential: a wrong type is named by its type alone.
"""

import ipaddress
import os
import sys
import warnings
from collections.abc import Callable, Mapping
from typing import Any

from .errors import InvalidSettingError
from .query_log import log_insecure_credentials

__all__ = ["Credentials", "InsecureCredentialsWarning"]


class InsecureCredentialsWarning(UserWarning):
    """Credentials go in the clear (no TLS) to a host other than this machine's loopback: anyone
    on the way can read them. Given once per client, at its first request that sends them."""


class Credentials:
    """One client's credentials: at most one of ``auth`` (user, password), ``token`` and
    ``token_provider``; setting one replaces the others, and setting the one in use to None removes it."""

    def __init__(self, native: Any) -> None:
        self._native = native
        self._kind: str | None = None
        self._value: Any = None
        self._warned = False

    def get(self, kind: str) -> Any:
        """What the caller gave for ``kind`` when it is the one in use, else None."""
        return self._value if self._kind == kind else None

    def set_auth(self, auth: tuple[str, str] | None) -> None:
        if auth is None:
            self._remove("auth")
            return
        if not isinstance(auth, tuple) or len(auth) != 2 or not all(isinstance(part, str) for part in auth):
            raise TypeError(f"auth must be a (user, password) tuple of two str or None, not {_type_name(auth)}")
        self._native.set_basic_auth(*_encodable("auth", auth))
        self._keep("auth", auth)

    def set_token(self, token: str | None) -> None:
        if token is None:
            self._remove("token")
            return
        self._send_token(token, "token")
        self._keep("token", token)

    def set_token_provider(self, provider: Callable[[], str] | None) -> None:
        if provider is None:
            self._remove("token_provider")
            return
        if not callable(provider):
            raise TypeError(f"token_provider must be callable or None, not {type(provider).__name__}")
        self._native.clear_authorization()  # its first token comes with the first request
        self._keep("token_provider", provider)

    def before_request(self, host: str, tls: bool) -> None:
        """Asks the token provider for the token of the coming request (an exception it raises
        ends the call before anything is sent), and warns once about credentials in the clear."""
        if self._kind == "token_provider":
            self._send_token(self._value(), "the token that token_provider returned")
        if self._kind is not None and not tls and not self._warned and not _is_loopback(host):
            log_insecure_credentials(host)
            warnings.warn(f"credentials are sent in the clear to {host}: anyone on the way can read them",
                          InsecureCredentialsWarning, stacklevel=_caller_level())
            # Only once it was given: a filter that makes it an error refuses every request.
            self._warned = True

    def _send_token(self, token: object, what: str) -> None:
        if not isinstance(token, str):
            raise TypeError(f"{what} must be a str, not {_type_name(token)}")
        self._native.set_bearer_token(*_encodable("token", (token,)))

    def _keep(self, kind: str, value: Any) -> None:
        self._kind, self._value = kind, value

    def _remove(self, kind: str) -> None:
        if self._kind == kind:
            self._native.clear_authorization()
            self._kind, self._value = None, None


def header_fields(headers: Mapping[str, str] | None) -> list[tuple[str, str]]:
    """The (name, value) pairs of a ``headers`` setting; TypeError names a header, never its value."""
    if headers is None:
        return []
    if not isinstance(headers, Mapping):
        raise TypeError(f"headers must be a mapping of str to str or None, not {type(headers).__name__}")
    fields = list(headers.items())
    for name, value in fields:
        if not isinstance(name, str):
            raise TypeError(f"a header name must be a str, not {type(name).__name__}")
        if not isinstance(value, str):
            raise TypeError(f"the value of header {name!r} must be a str, not {type(value).__name__}")
        _encodable(f"header {name!r}", (name, value))
    return fields


def _encodable(what: str, texts: tuple[str, ...]) -> tuple[str, ...]:
    """The texts, which must encode as UTF-8 (a lone surrogate cannot): the native client takes UTF-8."""
    # Found without encoding: a UnicodeEncodeError would carry the text along as its context.
    if any("\ud800" <= char <= "\udfff" for text in texts for char in text):
        raise InvalidSettingError(f"Invalid {what}: it must not contain lone surrogates")
    return texts


def _caller_level() -> int:
    """The ``stacklevel`` that names the caller's line rather than the package's, for a warning
    given by the function that calls this one (``query_df`` goes through ``query_arrow``)."""
    package = os.path.dirname(os.path.abspath(__file__)) + os.sep
    frame, level = sys._getframe(1), 1
    while frame.f_back is not None and frame.f_code.co_filename.startswith(package):
        frame, level = frame.f_back, level + 1
    return level


def _is_loopback(host: str) -> bool:
    if host.lower() in ("localhost", "localhost."):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False  # another name: where it leads is known only once it is resolved


def _type_name(value: object) -> str:
    if isinstance(value, tuple):
        return f"a tuple of {len(value)} of " + ", ".join(type(part).__name__ for part in value)
    return type(value).__name__

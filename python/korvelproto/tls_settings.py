"""The TLS settings of a client: whether it speaks TLS, and how it verifies the server."""

import os
from typing import Any


class TlsSettings:
    """The ``tls*`` properties of ``Client``, kept by its native client (``self._native``).

    With ``tls`` the connection speaks TLS and the server's certificate chain and name are verified:
    against ``tls_ca_file`` (else the system's CA store) and ``tls_server_name`` (else the host, a
    name or an IP address). ``tls_verify=False`` turns verification off, which is unsafe: anyone
    between client and server can then read and change everything, credentials included.
    ``tls_cert_file`` and ``tls_key_file`` give the client's own certificate chain and key (PEM;
    the key may be in the certificate file). Changes apply from the next connection. There is no
    fallback to plain TCP: a failed handshake or verification raises ``TlsError``.
    """

    _native: Any

    def _tls(self) -> dict[str, Any]:
        settings: dict[str, Any] = self._native.tls()
        return settings

    def _set_tls(self, **changes: Any) -> None:
        self._native.set_tls(**{**self._tls(), **changes})

    @property
    def tls(self) -> bool:
        """Whether connections speak TLS (False by default)."""
        return bool(self._tls()["enabled"])

    @tls.setter
    def tls(self, enabled: bool) -> None:
        self._set_tls(enabled=_flag("tls", enabled))

    @property
    def tls_verify(self) -> bool:
        """Whether the server's certificate chain and name are verified (True by default; False is unsafe)."""
        return bool(self._tls()["verify"])

    @tls_verify.setter
    def tls_verify(self, verify: bool) -> None:
        self._set_tls(verify=_flag("tls_verify", verify))

    @property
    def tls_ca_file(self) -> str | None:
        """The CA certificates (PEM) the server's chain is verified against; None for the system's."""
        return self._tls()["ca_file"]

    @tls_ca_file.setter
    def tls_ca_file(self, path: "str | os.PathLike[str] | None") -> None:
        self._set_tls(ca_file=_path("tls_ca_file", path))

    @property
    def tls_cert_file(self) -> str | None:
        """The client's certificate chain (PEM), for servers that ask for one; None for none."""
        return self._tls()["cert_file"]

    @tls_cert_file.setter
    def tls_cert_file(self, path: "str | os.PathLike[str] | None") -> None:
        self._set_tls(cert_file=_path("tls_cert_file", path))

    @property
    def tls_key_file(self) -> str | None:
        """The client certificate's key (PEM); None: it is in ``tls_cert_file``."""
        return self._tls()["key_file"]

    @tls_key_file.setter
    def tls_key_file(self, path: "str | os.PathLike[str] | None") -> None:
        self._set_tls(key_file=_path("tls_key_file", path))

    @property
    def tls_server_name(self) -> str | None:
        """The name the server's certificate must carry (and the one sent for SNI); None for the host."""
        return self._tls()["server_name"]

    @tls_server_name.setter
    def tls_server_name(self, name: str | None) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"tls_server_name must be text or None, not {type(name).__name__}")
        self._set_tls(server_name=name)

    def _configure_tls(self, tls: bool, tls_verify: bool, tls_ca_file: Any, tls_cert_file: Any, tls_key_file: Any,
                       tls_server_name: str | None) -> None:
        """Sets every TLS setting at once (the constructor's arguments)."""
        if tls_server_name is not None and not isinstance(tls_server_name, str):
            raise TypeError(f"tls_server_name must be text or None, not {type(tls_server_name).__name__}")
        self._native.set_tls(enabled=_flag("tls", tls), verify=_flag("tls_verify", tls_verify),
                             ca_file=_path("tls_ca_file", tls_ca_file), cert_file=_path("tls_cert_file", tls_cert_file),
                             key_file=_path("tls_key_file", tls_key_file), server_name=tls_server_name)


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _path(name: str, value: Any) -> str | None:
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path or None, not {type(value).__name__}")
    return os.fspath(value)

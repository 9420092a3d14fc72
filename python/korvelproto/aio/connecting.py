"""``korvelproto.aio.connect``: a connected ``AsyncClient``, awaited or used in ``async with``."""

import os
from collections.abc import Callable, Generator, Mapping
from typing import Any

from .async_client import AsyncClient


class Connecting:
    """What ``connect`` returns: ``await`` it for the connected client, or use it in ``async with``,
    which connects at the start of the block and closes the client at its end."""

    def __init__(self, client: AsyncClient) -> None:
        self._client = client

    def __await__(self) -> Generator[Any, None, AsyncClient]:
        return self._client.connect().__await__()

    async def __aenter__(self) -> AsyncClient:
        return await self._client.connect()

    async def __aexit__(self, *exc_info: object) -> None:
        await self._client.close()


def connect(host: str, port: int | str, graph: str | None = None, commit: str | int | None = None,
            change: int | None = None, connect_timeout: float | None = None,
            timeout: float | None = None, max_result_bytes: int | None = None,
            reuse_bytes: int | None = None, auth: tuple[str, str] | None = None, token: str | None = None,
            token_provider: Callable[[], str] | None = None, headers: Mapping[str, str] | None = None, *,
            tls: bool = False, tls_verify: bool = True, tls_ca_file: "str | os.PathLike[str] | None" = None,
            tls_cert_file: "str | os.PathLike[str] | None" = None, tls_key_file: "str | os.PathLike[str] | None" = None,
            tls_server_name: str | None = None) -> Connecting:
    """Connects to the server at ``host`` and ``port``: ``client = await connect(...)`` or ``async
    with connect(...) as client:``; the arguments are ``korvelproto.connect``'s (see ``AsyncClient``)."""
    return Connecting(AsyncClient(host, port, graph=graph, commit=commit, change=change,
                                  connect_timeout=connect_timeout, timeout=timeout, max_result_bytes=max_result_bytes,
                                  reuse_bytes=reuse_bytes, auth=auth, token=token, token_provider=token_provider,
                                  headers=headers, tls=tls, tls_verify=tls_verify, tls_ca_file=tls_ca_file,
                                  tls_cert_file=tls_cert_file, tls_key_file=tls_key_file,
                                  tls_server_name=tls_server_name))

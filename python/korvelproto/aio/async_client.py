"""The client for event loops: ``korvelproto.aio.AsyncClient``, a ``Client`` driven from a thread of its own."""

import asyncio
import functools
import os
import weakref
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from ..client import Client
from ..client_description import describe_html, describe_repr
from ..connection_settings import ConnectionSettings
from ..parameters import Parameters
from ..query_result import QueryResult
from .async_stream import AsyncResultStream
from .delegated_setting import DelegatedSetting
from .worker import CallWorker

if TYPE_CHECKING:  # for the annotations alone: nothing is imported at run time
    import pandas
    import polars
    import pyarrow


class AsyncClient:
    """A connection to a KorvelDB server for code on an event loop (``asyncio`` or ``uvloop``).

    It takes every argument of ``korvelproto.Client`` and has its settings, which read and set
    the same way; its calls are those of ``Client`` to be awaited, with the same results and
    errors. Not connected when made: ``await client.connect()``, or ``await
    korvelproto.aio.connect(...)``; ``async with`` closes it at the end of the block.

    Each client runs a blocking ``Client`` on a thread of its own, so a wait for the server never
    blocks the loop. Calls made while another runs (from other tasks) wait their turn, in order,
    as they would in a queue; while a stream is open no other query can run and one raises
    ``KorvelError``, as on ``Client``.

    Cancelling the task of a running call (``task.cancel()``, ``asyncio.timeout``, ``wait_for``)
    ends the query within about 20 ms: the call is cancelled on the thread and waited for, the
    connection is closed, then ``CancelledError`` (``TimeoutError`` from ``asyncio.timeout``)
    goes on; the next query reconnects and reads its own reply, never the rest of the cancelled
    one. A result that arrived just before the cancel is dropped; its connection stays open, as
    the reply was read whole. A cancelled connect ends as a query does (one that had connected
    before the cancel reached it is closed). ``cancel()`` ends the running call from any thread
    with ``QueryCancelledError``, as ``Client.cancel()`` does.
    """

    def __init__(self, host: str, port: int | str, graph: str | None = None,
                 commit: str | int | None = None, change: int | None = None,
                 connect_timeout: float | None = None, timeout: float | None = None,
                 max_result_bytes: int | None = None, reuse_bytes: int | None = None,
                 auth: tuple[str, str] | None = None, token: str | None = None,
                 token_provider: Callable[[], str] | None = None, headers: Mapping[str, str] | None = None, *,
                 tls: bool = False, tls_verify: bool = True, tls_ca_file: "str | os.PathLike[str] | None" = None,
                 tls_cert_file: "str | os.PathLike[str] | None" = None,
                 tls_key_file: "str | os.PathLike[str] | None" = None, tls_server_name: str | None = None) -> None:
        self._adopt(Client(host, port, graph=graph, commit=commit, change=change, connect_timeout=connect_timeout,
                           timeout=timeout, max_result_bytes=max_result_bytes, reuse_bytes=reuse_bytes, auth=auth,
                           token=token, token_provider=token_provider, headers=headers, tls=tls,
                           tls_verify=tls_verify, tls_ca_file=tls_ca_file, tls_cert_file=tls_cert_file,
                           tls_key_file=tls_key_file, tls_server_name=tls_server_name))

    @classmethod
    def from_settings(cls, settings: ConnectionSettings) -> "AsyncClient":
        """A client with these settings, not connected yet."""
        client = cls.__new__(cls)
        client._adopt(settings.client())
        return client

    def _adopt(self, client: Client) -> None:
        self._client = client
        self._worker = CallWorker(_cancel_of(client))
        # Dropped without close() (or alive at the interpreter's exit): the thread ends without being
        # waited for, and the blocking client, freed with this object, closes its connection.
        weakref.finalize(self, _end_thread, self._worker)

    @property
    def blocking_client(self) -> Client:
        """The ``Client`` the calls run on, to read its state; calling it meanwhile would race them."""
        return self._client

    graph: DelegatedSetting[str, str] = DelegatedSetting()
    commit: DelegatedSetting[str | None, str | int | None] = DelegatedSetting()
    change: DelegatedSetting[int | None, int | None] = DelegatedSetting()
    connect_timeout: DelegatedSetting[float | None, float | None] = DelegatedSetting()
    timeout: DelegatedSetting[float | None, float | None] = DelegatedSetting()
    max_result_bytes: DelegatedSetting[int | None, int | None] = DelegatedSetting()
    reuse_bytes: DelegatedSetting[int, int] = DelegatedSetting()
    auth: DelegatedSetting[tuple[str, str] | None, tuple[str, str] | None] = DelegatedSetting()
    token: DelegatedSetting[str | None, str | None] = DelegatedSetting()
    token_provider: DelegatedSetting[Callable[[], str] | None, Callable[[], str] | None] = DelegatedSetting()
    headers: DelegatedSetting[dict[str, str], Mapping[str, str] | None] = DelegatedSetting()
    tls: DelegatedSetting[bool, bool] = DelegatedSetting()
    tls_verify: DelegatedSetting[bool, bool] = DelegatedSetting()
    tls_ca_file: DelegatedSetting[str | None, "str | os.PathLike[str] | None"] = DelegatedSetting()
    tls_cert_file: DelegatedSetting[str | None, "str | os.PathLike[str] | None"] = DelegatedSetting()
    tls_key_file: DelegatedSetting[str | None, "str | os.PathLike[str] | None"] = DelegatedSetting()
    tls_server_name: DelegatedSetting[str | None, str | None] = DelegatedSetting()

    @property
    def host(self) -> str:
        """The server's host name or address."""
        return self._client.host

    @property
    def port(self) -> str:
        """The server's port, as text."""
        return self._client.port

    @property
    def connected(self) -> bool:
        """Whether the connection is open."""
        return self._client.connected

    @property
    def settings(self) -> ConnectionSettings:
        """The client's settings as one value; ``AsyncClient.from_settings`` makes a client like it."""
        return self._client.settings

    async def connect(self) -> "AsyncClient":
        """Opens the connection, closing an open one first; returns the client."""
        await self._worker.run(self._client.connect, dropped=lambda client: client.close())
        return self

    async def close(self) -> None:
        """Ends the running call and those waiting (``QueryCancelledError``), closes the connection,
        frees what the client keeps to reuse and ends its thread; ``connect()`` opens anew.

        Any loop may close the client, also when the loop it ran on has gone.
        """
        await self._worker.shut_down_and_wait(self._client.close)

    def cancel(self) -> None:
        """Makes the running call raise ``QueryCancelledError`` in about 20 ms at most (see ``Client.cancel``)."""
        self._client.cancel()

    async def release_memory(self) -> None:
        """Frees what the client keeps to reuse, once the calls before have run."""
        await self._worker.run(self._client.release_memory)

    async def query(self, cypher: str, params: Parameters | None = None, **options: Any) -> QueryResult:
        """``Client.query`` on the client's thread: {"data", "dtypes", "time"}."""
        return await self._worker.run(functools.partial(self._client.query, cypher, params, **options))

    async def query_arrow(self, cypher: str, params: Parameters | None = None, **options: Any) -> "pyarrow.Table":
        """``Client.query_arrow`` on the client's thread: a ``pyarrow.Table`` of all batches."""
        return await self._worker.run(functools.partial(self._client.query_arrow, cypher, params, **options))

    async def query_df(self, cypher: str, params: Parameters | None = None, **options: Any) -> "pandas.DataFrame":
        """``Client.query_df`` on the client's thread: a ``pandas.DataFrame``."""
        return await self._worker.run(functools.partial(self._client.query_df, cypher, params, **options))

    async def query_polars(self, cypher: str, params: Parameters | None = None,
                           **options: Any) -> "polars.DataFrame":
        """``Client.query_polars`` on the client's thread: a ``polars.DataFrame``."""
        return await self._worker.run(functools.partial(self._client.query_polars, cypher, params, **options))

    def stream(self, cypher: str, params: Parameters | None = None, **options: Any) -> AsyncResultStream:
        """``Client.stream`` for ``async with`` and ``async for`` (see ``AsyncResultStream``); the
        query starts when the block is entered."""
        return AsyncResultStream(self._worker, functools.partial(self._client.stream, cypher, params, **options))

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        return describe_repr("korvelproto.aio.AsyncClient", self._client)

    def _repr_html_(self) -> str:
        return describe_html("korvelproto.aio.AsyncClient", self._client)


def _cancel_of(client: Client) -> Callable[[], None]:
    """``client.cancel`` that does not keep the client alive: the thread may outlive it a moment."""
    cancel = weakref.WeakMethod(client.cancel)

    def request() -> None:
        method = cancel()
        if method is not None:
            method()

    return request


def _end_thread(worker: CallWorker) -> None:
    if worker.serving:
        worker.shut_down(lambda: None)

"""The client for event loops: ``await korvelproto.aio.connect(host, port)`` gives an ``AsyncClient``.

Its calls are ``Client``'s to be awaited; each client runs them on a thread of its own, so the
loop never waits for the server, and cancelling a task ends its query and closes the connection
(the next query reconnects):

>>> import asyncio
>>> import korvelproto.aio
>>> import korvelproto.demo
>>> PEOPLE = "MATCH (p:Person) RETURN id(p) AS id, p.name AS name, p.age AS age, p.score AS score, p.embedding AS embedding"
>>> async def people(host: str, port: int) -> int:
...     async with korvelproto.aio.connect(host, port, graph="social") as client:
...         result = await client.query(PEOPLE)
...     return len(result["data"]["age"])
>>> with korvelproto.demo.server() as (host, port):
...     asyncio.run(people(host, port))
300
"""

from .async_client import AsyncClient
from .async_pool import AsyncPool
from .async_stream import AsyncResultStream
from .connecting import Connecting, connect

__all__ = ["AsyncClient", "AsyncPool", "AsyncResultStream", "Connecting", "connect"]

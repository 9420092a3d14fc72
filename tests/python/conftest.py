"""Fixtures of the client tests: one reference server process per test module, cleared per test."""

import os

import pytest

from _korvelproto import KorvelProtoClient
from korvelproto.testing import ReferenceServer

# A Ray that a test or a README example starts (they inherit this) listens and talks on loopback
# only: Ray takes the machine's own network address for its node unless told it is no cluster.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")


@pytest.fixture(scope="module")
def reference_server():
    with ReferenceServer() as srv:
        yield srv


@pytest.fixture
def server(reference_server):
    """The module's server with no replies configured and no requests recorded."""
    reference_server.clear()
    yield reference_server


@pytest.fixture
def client(server):
    """A client connected to the module's server."""
    connected = KorvelProtoClient(server.host, server.port_text)
    connected.connect()
    yield connected


@pytest.hookimpl(optionalhook=True)
def pytest_asyncio_loop_factories(config, item):
    """Every asynchronous test runs on asyncio's own loop and on uvloop's."""
    import asyncio

    import uvloop

    return {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}

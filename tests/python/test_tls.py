"""TLS against the reference server in its own process, with certificates the tests make."""

import os
import threading

import numpy as np
import pytest

import korvelproto
from korvelproto import KorvelConnectionError, QueryCancelledError, QueryTimeoutError, TlsError
from korvelproto.testing import Column, Kind, ReferenceServer, TestCertificates, TypeCode, result_response

ROWS = 200_000
LONGS = np.arange(ROWS, dtype=np.int64)
TEXTS = [f"text {i}" for i in range(0, ROWS, 7)]
RESULT = result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, LONGS)],
                          [Column("n", TypeCode.LONG, Kind.VECTOR, LONGS[:5])]], time=2.5)
TEXT_RESULT = result_response([[Column("s", TypeCode.STRING, Kind.VECTOR, TEXTS)]])


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return TestCertificates(tmp_path_factory.mktemp("certificates"))


@pytest.fixture(scope="module")
def tls_server(certificates):
    with ReferenceServer(tls=certificates.server) as server:
        yield server


@pytest.fixture
def server(tls_server):
    tls_server.clear()
    return tls_server


def tls_client(server, certificates, **settings):
    return korvelproto.connect(server.host, server.port, tls=True, tls_ca_file=certificates.ca_file, **settings)


def test_a_verified_query_reads_every_value_through_every_call(server, certificates):
    server.set_default(RESULT)
    with tls_client(server, certificates) as client:
        data = client.query("q")["data"]["n"]
        assert data.tolist() == LONGS.tolist() + LONGS[:5].tolist()
        assert client.query_arrow("q").column("n").to_pylist() == data.tolist()
        with client.stream("q") as stream:
            assert sum(batch.num_rows for batch in stream) == ROWS + 5
            assert stream.time == 2.5
        server.set_default(TEXT_RESULT)
        assert client.query("q")["data"]["s"] == TEXTS
        # Every query ran on the one connection the client made: the server's session tickets,
        # which wait unread on an idle TLS connection, are no bytes of a response.
        assert server.connections() == 1
    assert "tls" in repr(client)


@pytest.mark.parametrize("server_certificate, host, reason", [
    ("expired", "127.0.0.1", "certificate has expired"),
    ("other_name", "127.0.0.1", "IP address mismatch"),
    ("other_name", "localhost", "hostname mismatch"),
    ("self_signed", "127.0.0.1", "self-signed certificate"),
])
def test_a_server_that_cannot_be_verified_is_refused_naming_the_host_and_reason(certificates, server_certificate,
                                                                                host, reason):
    with ReferenceServer(tls=getattr(certificates, server_certificate)) as server:
        server.set_default(RESULT)
        client = korvelproto.Client(host, server.port, tls=True, tls_ca_file=certificates.ca_file)
        with pytest.raises(TlsError) as caught:
            client.connect()
        assert str(caught.value) == f"TLS handshake with {host}:{server.port} failed: {reason}"
        assert isinstance(caught.value, KorvelConnectionError)
        assert not client.connected
        # Unverified, the same server is reached: the setting exists, it is never the default.
        client.tls_verify = False
        client.connect()
        assert client.query("q")["data"]["n"][:3].tolist() == [0, 1, 2]
        assert "tls unverified" in repr(client)
        client.close()


def test_the_system_store_does_not_trust_a_test_ca_and_there_is_no_fallback_to_plain_tcp(server):
    client = korvelproto.Client(server.host, server.port, tls=True)
    with pytest.raises(TlsError, match="certificate verify failed|unable to get local issuer certificate"):
        client.connect()
    plain = korvelproto.Client(server.host, server.port)
    plain.connect()
    with pytest.raises(KorvelConnectionError):
        plain.query("q")


def test_a_server_that_asks_for_a_client_certificate_gets_one(certificates):
    with ReferenceServer(tls=certificates.server, tls_client_ca_file=certificates.ca_file) as server:
        server.set_default(RESULT)
        with tls_client(server, certificates, tls_cert_file=certificates.client.cert_file,
                        tls_key_file=certificates.client.key_file) as client:
            assert len(client.query("q")["data"]["n"]) == ROWS + 5
        # TLS 1.3 finishes the client's side of the handshake before the server checks its
        # certificate: without one, the refusal arrives with the first read.
        with pytest.raises(KorvelConnectionError):
            with tls_client(server, certificates) as without:
                without.query("q")


@pytest.mark.parametrize("setting, value, message", [
    ("tls_ca_file", "/nonexistent/ca.pem", "Failed to load the TLS CA file /nonexistent/ca.pem: "),
    ("tls_cert_file", "/nonexistent/cert.pem", "Failed to load the TLS client certificate /nonexistent/cert.pem: "),
])
def test_files_that_cannot_be_loaded_fail_the_connect_naming_them(server, setting, value, message):
    client = korvelproto.Client(server.host, server.port, tls=True, **{setting: value})
    with pytest.raises(TlsError) as caught:
        client.connect()
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("setting, value, error", [
    ("tls_ca_file", "a\0b", korvelproto.InvalidSettingError),
    ("tls_server_name", "bad\nname", korvelproto.InvalidSettingError),
    ("tls", 1, TypeError),
    ("tls_ca_file", 3, TypeError),
])
def test_bad_settings_are_refused(setting, value, error):
    client = korvelproto.Client("127.0.0.1", 1)
    with pytest.raises(error):
        setattr(client, setting, value)
    assert client.tls_ca_file is None and client.tls_server_name is None


def test_the_server_name_setting_verifies_another_name(certificates):
    with ReferenceServer(tls=certificates.other_name) as server:
        server.set_default(RESULT)
        with tls_client(server, certificates, tls_server_name="db.example.org") as client:
            assert len(client.query("q")["data"]["n"]) == ROWS + 5


def test_time_limits_cancel_and_cuts_hold_over_tls(server, certificates):
    with tls_client(server, certificates) as client:
        server.set_default(RESULT, stall_after=len(RESULT) // 2)
        client.timeout = 0.3
        with pytest.raises(QueryTimeoutError, match="^Query timed out after 0.3 s$"):
            client.query("q")
        client.timeout = None
        server.release()
        server.set_default(RESULT, stall_after=len(RESULT) // 2)
        threading.Thread(target=lambda: (server.wait_for_requests(len(server.requests()) + 1), client.cancel()),
                         daemon=True).start()
        with pytest.raises(QueryCancelledError):
            client.query("q")
        server.release()
        server.set_default(RESULT, close_after=len(RESULT) // 3)
        with pytest.raises(KorvelConnectionError, match="^Connection closed mid-chunk$|^Connection closed mid-response$"):
            client.query("q")
        server.set_default(RESULT)
        assert len(client.query("q")["data"]["n"]) == ROWS + 5


def test_a_forked_child_makes_its_own_tls_connection(server, certificates):
    server.set_default(RESULT)
    client = tls_client(server, certificates)
    assert len(client.query("q")["data"]["n"]) == ROWS + 5
    child = os.fork()
    if child == 0:
        code = 0 if len(client.query("q")["data"]["n"]) == ROWS + 5 else 1
        os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's session was left alone by the child.
    assert len(client.query("q")["data"]["n"]) == ROWS + 5
    client.close()


def test_the_command_line_speaks_tls_and_reports_a_refused_server(server, certificates):
    import subprocess
    import sys

    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [7])]]))
    base = [sys.executable, "-m", "korvelproto", "--port", server.port_text, "--tls"]
    done = subprocess.run(base + ["--tls-ca-file", certificates.ca_file, "q"], capture_output=True, text=True)
    assert done.returncode == 0 and "7" in done.stdout
    refused = subprocess.run(base + ["q"], capture_output=True, text=True)
    assert refused.returncode == 3
    assert refused.stderr.startswith(f"korvelproto: TLS handshake with 127.0.0.1:{server.port} failed: ")

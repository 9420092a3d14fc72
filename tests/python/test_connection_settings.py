"""Connection settings as a value: picklable, shown without secrets, making the same client."""

import pickle

import pytest

import korvelproto
from korvelproto import ConnectionSettings
from korvelproto.testing import Column, Kind, TypeCode, result_response

SECRET = "pa55-w0rd-xyz"


def provide_token() -> str:
    """A provider of a module, which pickle can take."""
    return "tok-" + SECRET


def test_a_client_s_settings_make_a_client_with_the_same_settings(server):
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1, 2])]]))
    with korvelproto.connect(server.host, server.port, graph="social", change=7, timeout=5.0,
                             max_result_bytes=1 << 20, headers={"X-Trace": "abc"}) as client:
        settings = client.settings
    assert settings.graph == "social" and settings.change == 7 and settings.timeout == 5.0
    travelled = pickle.loads(pickle.dumps(settings))
    assert travelled == settings
    with travelled.connect() as again:
        assert again.settings == settings
        assert again.query("q")["data"]["n"].tolist() == [1, 2]
    assert b"X-Trace: abc" in server.requests()[-1]


def test_the_repr_and_the_pickle_hide_nothing_they_should_not_show():
    settings = ConnectionSettings("db.example.org", 7687, auth=("ann", SECRET), headers={"X-Key": SECRET},
                                  tls=True)
    text = repr(settings)
    assert SECRET not in text and "ann" in text and "X-Key" in text and "tls=True" in text
    with_token = settings.replace(auth=None, token=SECRET)
    assert SECRET not in repr(with_token)
    # A provider of a module travels; a lambda does not.
    assert pickle.loads(pickle.dumps(settings.replace(auth=None, token_provider=provide_token))).token_provider() \
        == "tok-" + SECRET
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(settings.replace(auth=None, token_provider=lambda: SECRET))


def test_settings_refused_by_a_client_are_refused_when_it_is_made():
    with pytest.raises(korvelproto.InvalidSettingError):
        ConnectionSettings("127.0.0.1", 1, timeout=-1.0).client()


def test_a_client_and_a_stream_refuse_pickling_and_point_to_the_settings(server):
    server.set_default(result_response([[Column("n", TypeCode.LONG, Kind.VECTOR, [1])]]))
    with korvelproto.connect(server.host, server.port) as client:
        with pytest.raises(TypeError, match=r"client\.settings"):
            pickle.dumps(client)
        with client.stream("q") as stream, pytest.raises(TypeError, match="settings"):
            pickle.dumps(stream)
        assert client.query("q")["data"]["n"].tolist() == [1]

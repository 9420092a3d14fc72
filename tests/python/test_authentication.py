"""Credentials and header fields as a server that checks them sees them: Basic, Bearer, a token
provider's renewed tokens, headers of the caller's own, and the answers 401 and 403."""

import base64
import warnings

import pytest

from _korvelproto import KorvelProtoClient
import korvelproto
from korvelproto import AuthenticationError, InvalidSettingError, KorvelConnectionError
from korvelproto.testing import Column, Kind, ReferenceServer, TypeCode, result_response

USER, PASSWORD = "ädmin", "pässwörd:with colon"
BASIC = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
TOKENS = [f"token-{number}" for number in range(1, 6)]
FORBIDDEN_TOKEN = "token-forbidden"
QUERY = "RETURN 1 AS x"
BAD_TOKEN = "Invalid token: it must not be empty nor contain blanks or control characters"


@pytest.fixture(scope="module")
def auth_server():
    accepted = [BASIC] + [f"Bearer {token}" for token in TOKENS]
    with ReferenceServer(require_auth=accepted, forbidden_auth=[f"Bearer {FORBIDDEN_TOKEN}"]) as server:
        yield server


@pytest.fixture
def checking(auth_server):
    auth_server.clear()
    auth_server.set_default(result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [1])]]))
    return auth_server


def header_lines(request: bytes) -> dict[str, str]:
    """The header fields of a recorded request, by lower-case name."""
    head = request[:request.index(b"\r\n\r\n")].decode()
    fields = [line.split(": ", 1) for line in head.split("\r\n")[1:]]
    return {name.lower(): value for name, value in fields}


def sent_authorizations(server) -> list[str | None]:
    return [header_lines(request).get("authorization") for request in server.requests()]


def test_basic_credentials_are_the_base64_of_user_and_password_in_utf8(checking):
    with korvelproto.connect(checking.host, checking.port, auth=(USER, PASSWORD)) as client:
        assert client.query(QUERY)["data"]["x"].tolist() == [1]
        assert client.query_arrow(QUERY).column("x").to_pylist() == [1]
    assert sent_authorizations(checking) == [BASIC, BASIC]


def test_a_bearer_token_is_sent_with_every_call_that_runs_a_query(checking):
    with korvelproto.connect(checking.host, checking.port, token=TOKENS[0]) as client:
        client.query(QUERY)
        with client.stream(QUERY) as stream:
            stream.read_all()
        client.query_arrow(QUERY)
        client.query_df(QUERY)
    assert sent_authorizations(checking) == [f"Bearer {TOKENS[0]}"] * 4


def test_a_token_provider_is_asked_before_each_request_so_each_request_has_a_fresh_token(checking):
    issued = iter(TOKENS)
    connections_before = checking.connections()
    with korvelproto.connect(checking.host, checking.port, token_provider=lambda: next(issued)) as client:
        client.query(QUERY)
        with client.stream(QUERY) as stream:
            stream.read_all()
        client.query_arrow(QUERY)
        client.query_polars(QUERY)
    assert sent_authorizations(checking) == [f"Bearer {token}" for token in TOKENS[:4]]
    assert checking.connections() == connections_before + 1  # one connection carried every renewed token


def test_a_token_provider_that_raises_fails_the_call_with_its_error_before_anything_is_sent(checking):
    class Expired(Exception):
        pass

    def provider() -> str:
        raise Expired("the identity service is down")

    with korvelproto.connect(checking.host, checking.port, token_provider=provider) as client:
        for call in (client.query, client.stream, client.query_arrow, client.query_df):
            with pytest.raises(Expired, match="^the identity service is down$"):
                call(QUERY)
        assert client.connected
    assert checking.requests() == []


@pytest.mark.parametrize("credentials, status_line", [
    ({}, "Server returned HTTP 401 Unauthorized"),
    ({"auth": (USER, "wrong")}, "Server returned HTTP 401 Unauthorized"),
    ({"token": "token-unknown"}, "Server returned HTTP 401 Unauthorized"),
    ({"token": FORBIDDEN_TOKEN}, "Server returned HTTP 403 Forbidden"),
])
def test_refused_credentials_raise_authentication_error_with_the_status_line(checking, credentials, status_line):
    with korvelproto.connect(checking.host, checking.port, **credentials) as client:
        for call in (client.query, client.query_arrow):
            with pytest.raises(AuthenticationError) as raised:
                call(QUERY)
            assert str(raised.value) == status_line
            assert isinstance(raised.value, KorvelConnectionError)
            # The body of a refusal is no result: the connection is closed and the next call reconnects.
            assert not client.connected
        client.token = TOKENS[0]
        assert client.query(QUERY)["data"]["x"].tolist() == [1]


def test_credentials_and_headers_set_between_queries_apply_from_the_next_request(checking):
    with korvelproto.connect(checking.host, checking.port) as client:
        with pytest.raises(AuthenticationError):
            client.query(QUERY)
        client.auth = (USER, PASSWORD)
        client.headers = {"X-Request-Source": "nightly report", "x-trace": "a1"}
        client.query(QUERY)
        client.token = TOKENS[1]  # replaces auth
        assert client.auth is None
        client.headers = None
        client.query(QUERY)
        client.token = None
        with pytest.raises(AuthenticationError):
            client.query(QUERY)
    sent = [header_lines(request) for request in checking.requests()]
    assert [fields.get("authorization") for fields in sent] == [None, BASIC, f"Bearer {TOKENS[1]}", None]
    assert (sent[1]["x-request-source"], sent[1]["x-trace"]) == ("nightly report", "a1")
    assert "x-trace" not in sent[2]


def test_headers_follow_the_clients_own_in_the_order_given(checking):
    with korvelproto.connect(checking.host, checking.port, token=TOKENS[0],
                             headers={"X-B": "2", "X-A": "1 (with blanks)"}) as client:
        client.query(QUERY)
    head = checking.requests()[0].split(b"\r\n\r\n")[0].decode()
    assert head.split("\r\n")[-3:] == [f"Authorization: Bearer {TOKENS[0]}", "X-B: 2", "X-A: 1 (with blanks)"]


@pytest.mark.parametrize("headers, text", [
    ({"Host": "x"}, 'Invalid header "Host": the client sets it itself (credentials are given as auth or token)'),
    ({"content-length": "1"}, 'Invalid header "content-length": the client sets it itself'),
    ({"Content-Type": "text/plain"}, 'Invalid header "Content-Type": the client sets it itself'),
    ({"CONNECTION": "close"}, 'Invalid header "CONNECTION": the client sets it itself'),
    ({"Authorization": "Digest x"}, 'Invalid header "Authorization": the client sets it itself'),
    ({"X-A": "1", "x-a": "2"}, 'Invalid header "x-a": it is given twice'),
    ({"": "x"}, 'Invalid header name "": it must be an HTTP token'),
    ({"X A": "x"}, 'Invalid header name "X A": it must be an HTTP token'),
    ({"X:A": "x"}, 'Invalid header name "X:A": it must be an HTTP token'),
    ({"X\r\nEvil": "x"}, 'Invalid header name "X\\x0d\\x0aEvil": it must be an HTTP token'),
    ({"Ä": "x"}, 'Invalid header name "Ä": it must be an HTTP token'),
    ({"X-A": "a\r\nHost: evil"}, 'Invalid header "X-A": its value must not contain control characters'),
    ({"X-A": "a\nb"}, 'Invalid header "X-A": its value must not contain control characters'),
    ({"X-A": "a\x00b"}, 'Invalid header "X-A": its value must not contain control characters'),
    ({"X-A": "a\tb"}, 'Invalid header "X-A": its value must not contain control characters'),
    ({"X-A": "a\x7fb"}, 'Invalid header "X-A": its value must not contain control characters'),
    ({"X-A": "\udc80"}, "Invalid header 'X-A': it must not contain lone surrogates"),
])
def test_refused_headers_name_the_header_and_leave_the_earlier_ones(checking, headers, text):
    with korvelproto.connect(checking.host, checking.port, token=TOKENS[0], headers={"X-Kept": "yes"}) as client:
        with pytest.raises(InvalidSettingError) as raised:
            client.headers = headers
        assert str(raised.value).startswith(text)
        assert client.headers == {"X-Kept": "yes"}
        client.query(QUERY)
    assert header_lines(checking.requests()[0])["x-kept"] == "yes"


@pytest.mark.parametrize("setting, value, error, text", [
    ("auth", ("us:er", "p"), InvalidSettingError,
     "Invalid auth: the user name must not contain ':' or control characters"),
    ("auth", ("us\ner", "p"), InvalidSettingError,
     "Invalid auth: the user name must not contain ':' or control characters"),
    ("auth", ("user", "pass\r\nword"), InvalidSettingError,
     "Invalid auth: the password must not contain control characters"),
    ("auth", ("user", "\ud800"), InvalidSettingError, "Invalid auth: it must not contain lone surrogates"),
    ("auth", ("user",), TypeError, "auth must be a (user, password) tuple of two str or None, not a tuple of 1 of str"),
    ("auth", ("user", 1), TypeError,
     "auth must be a (user, password) tuple of two str or None, not a tuple of 2 of str, int"),
    ("auth", "user:pass", TypeError, "auth must be a (user, password) tuple of two str or None, not str"),
    ("token", "", InvalidSettingError, BAD_TOKEN),
    ("token", "tok en", InvalidSettingError, BAD_TOKEN),
    ("token", "token\n", InvalidSettingError, BAD_TOKEN),
    ("token", b"token", TypeError, "token must be a str, not bytes"),
    ("token_provider", "token", TypeError, "token_provider must be callable or None, not str"),
    ("headers", [("X-A", "1")], TypeError, "headers must be a mapping of str to str or None, not list"),
    ("headers", {"X-A": 1}, TypeError, "the value of header 'X-A' must be a str, not int"),
    ("headers", {b"X-A": "1"}, TypeError, "a header name must be a str, not bytes"),
])
def test_refused_credentials_name_the_setting_and_keep_what_was_set(checking, setting, value, error, text):
    with korvelproto.connect(checking.host, checking.port, auth=(USER, PASSWORD)) as client:
        with pytest.raises(error) as raised:
            setattr(client, setting, value)
        assert str(raised.value) == text
        assert client.auth == (USER, PASSWORD)
        client.query(QUERY)
    assert sent_authorizations(checking) == [BASIC]


@pytest.mark.parametrize("returned, error, text", [
    ("tok en", InvalidSettingError, BAD_TOKEN),
    (None, TypeError, "the token that token_provider returned must be a str, not NoneType"),
])
def test_a_token_provider_that_returns_no_usable_token_fails_the_call_before_sending(checking, returned, error, text):
    with korvelproto.connect(checking.host, checking.port, token_provider=lambda: returned) as client:
        with pytest.raises(error) as raised:
            client.query(QUERY)
        assert str(raised.value) == text
    assert checking.requests() == []


def test_at_most_one_kind_of_credentials_is_given_and_setting_one_replaces_the_other(checking):
    with pytest.raises(InvalidSettingError, match="^give at most one of auth, token and token_provider$"):
        korvelproto.Client(checking.host, checking.port, auth=(USER, PASSWORD), token=TOKENS[0])
    client = korvelproto.Client(checking.host, checking.port, token=TOKENS[0])
    client.token_provider = lambda: TOKENS[2]
    assert (client.auth, client.token, client.token_provider()) == (None, None, TOKENS[2])
    client.auth = None  # not the one in use: nothing changes
    assert client.token_provider is not None
    client.auth = (USER, PASSWORD)
    assert (client.auth, client.token, client.token_provider) == ((USER, PASSWORD), None, None)


@pytest.mark.parametrize("host, warned", [
    ("127.0.0.1", False), ("127.8.9.10", False), ("::1", False), ("localhost", False), ("LocalHost", False),
    ("192.0.2.1", True), ("db.example.com", True), ("2001:db8::1", True),
])
def test_credentials_in_the_clear_to_another_host_warn_once_per_client(checking, host, warned):
    client = korvelproto.Client(checking.host, checking.port, auth=(USER, PASSWORD)).connect()
    client._native.set_remote_address(host)  # the request goes to the reference server, as connected
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        client.query_df(QUERY)  # through query_arrow: the warning still names this line
        client.query(QUERY)
    expected = [f"credentials are sent in the clear to {host}: anyone on the way can read them"] if warned else []
    assert [str(w.message) for w in caught] == expected
    assert all(w.category is korvelproto.InsecureCredentialsWarning and w.filename == __file__ for w in caught)
    assert issubclass(korvelproto.InsecureCredentialsWarning, UserWarning)
    client.close()


def test_a_warning_made_an_error_refuses_every_request_in_the_clear(checking):
    with korvelproto.connect(checking.host, checking.port, auth=(USER, PASSWORD)) as client:
        client._native.set_remote_address("192.0.2.1")
        with warnings.catch_warnings():
            warnings.simplefilter("error", korvelproto.InsecureCredentialsWarning)
            for call in (client.query, client.query_arrow):
                with pytest.raises(korvelproto.InsecureCredentialsWarning):
                    call(QUERY)
    assert checking.requests() == []


def test_no_warning_without_credentials_or_over_tls(checking):
    class TlsClient(korvelproto.Client):
        tls = True

    for client in (korvelproto.Client(checking.host, checking.port, headers={"X-A": "1"}),
                   TlsClient(checking.host, checking.port, token=TOKENS[0])):
        client.connect()
        client._native.set_remote_address("192.0.2.1")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                client.query(QUERY)
            except AuthenticationError:
                pass  # the first client sends no credentials: the point is that it did not warn
        client.close()
    assert [header_lines(r).get("authorization") for r in checking.requests()] == [None, f"Bearer {TOKENS[0]}"]


def test_the_raw_module_sets_and_clears_the_credentials_and_headers(checking):
    client = KorvelProtoClient(checking.host, checking.port_text)
    assert (client.authorization_scheme(), client.headers()) == ("", [])
    client.set_basic_auth(USER, PASSWORD)
    client.set_headers([("X-B", "2"), ("X-A", "1")])
    assert (client.authorization_scheme(), client.headers()) == ("Basic", [("X-B", "2"), ("X-A", "1")])
    client.connect()
    client.query(QUERY)
    client.set_bearer_token(TOKENS[0])
    assert client.authorization_scheme() == "Bearer"
    client.query(QUERY)
    client.clear_authorization()
    with pytest.raises(AuthenticationError, match="^Server returned HTTP 401 Unauthorized$"):
        client.query(QUERY)
    client.disconnect()
    assert sent_authorizations(checking) == [BASIC, f"Bearer {TOKENS[0]}", None]
    assert all(header_lines(request)["x-a"] == "1" for request in checking.requests())


def test_the_default_reference_server_looks_at_no_credentials(server):
    server.set_default(result_response([[Column("x", TypeCode.LONG, Kind.VECTOR, [7])]]))
    for credentials in ({}, {"token": "anything"}, {"auth": ("a", "b")}):
        with korvelproto.connect(server.host, server.port, **credentials) as client:
            assert client.query(QUERY)["data"]["x"].tolist() == [7]

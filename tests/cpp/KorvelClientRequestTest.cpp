// Tests of the HTTP request bytes the transport client sends, as a real server receives them.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/PlainListener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace net::proto {
namespace {

using Peer = KorvelClientTestPeer;
using test::ConnectionScript;
using test::LoopbackServer;
using test::PlainListener;

// Drives a KorvelClient against a local listener and compares what arrived, byte for byte, with
// hand-built text. The usual path is to start a server, build the client on its port, connect,
// send through the test peer, disconnect, wait for the server and then look at what it received.
// Disconnecting comes before waiting because a refused request leaves the server still expecting
// one. The other tests cover values refused by a setter or at the send, and errors from the socket
// itself.
constexpr uint64_t allOnes = UINT64_MAX;

// Takes the method and target without the HTTP version. The host is fixed, so the result only fits
// clients built with 127.0.0.1. Content-Length is the byte count of the body, so an embedded NUL
// counts like any other byte.
std::string expectedRequest(const std::string& requestLine, const std::string& port,
                            const std::string& body) {
    return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-type: application/korvel-proto\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" + body;
}

// Spells out the whole request instead of calling expectedRequest, so a mistake in that helper
// cannot hide here. The 8 in Content-Length is "RETURN 1" with its space, and no newline follows
// the body.
TEST(KorvelClientRequest, DefaultsGiveTheExactRequestBytes) {
    LoopbackServer server({ConnectionScript().awaitRequest()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    Peer::sendRequest(client, "RETURN 1");
    client.disconnect();
    server.waitUntilDone();
    EXPECT_EQ(server.received(0),
              "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + server.portText() + "\r\n"
              "Content-type: application/korvel-proto\r\n"
              "Content-Length: 8\r\n"
              "Connection: Keep-Alive\r\n"
              "\r\n"
              "RETURN 1");
}

TEST(KorvelClientRequest, CredentialsAndHeadersSetBetweenRequestsApplyFromTheNextOne) {
    LoopbackServer server({ConnectionScript().awaitRequest().awaitRequest().awaitRequest()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    client.setBasicAuth("Aladdin", "open sesame");
    client.setHeaders({{"X-Trace", "a b"}});
    Peer::sendRequest(client, "q");
    client.setBearerToken("t0k3n");
    EXPECT_EQ(client.authorizationScheme(), "Bearer");
    EXPECT_THROW(client.setHeaders({{"X-Trace", "1"}, {"Host", "2"}}), InvalidSettingException);
    Peer::sendRequest(client, "q");
    client.clearAuthorization();
    client.setHeaders({});
    Peer::sendRequest(client, "q");
    client.disconnect();
    server.waitUntilDone();
    // The three requests follow each other on the one connection.
    const std::string own =
        expectedRequest("POST /query?graph=default&commit=head&change=head", server.portText(), "q");
    const std::string head = own.substr(0, own.size() - 3);  // without the blank line and the body
    EXPECT_EQ(server.received(0),
              head + "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nX-Trace: a b\r\n\r\nq" +  //
                  head + "Authorization: Bearer t0k3n\r\nX-Trace: a b\r\n\r\nq" +                  //
                  own);
}

TEST(KorvelClientRequest, CommitAndChangeAppearAsLowerCaseHexOrHead) {
    struct Case {
        std::function<void(KorvelClient&)> configure;
        std::string requestLine;
    };
    const Case cases[] = {
        {[](KorvelClient& c) {
             // Hex is written without prefix or padding, so 0xAB becomes "ab". Zero is an ordinary
             // value that prints as "0", not as head.
             c.setCommitHash(0xAB);
             c.setChangeID(0);
         },
         "POST /query?graph=default&commit=ab&change=0"},
        {[](KorvelClient& c) {
             // The leading zero is dropped, leaving 15 digits. One below all ones is the largest
             // value still written as a number.
             c.setCommitHash(0x0123456789ABCDEF);
             c.setChangeID(allOnes - 1);
         },
         "POST /query?graph=default&commit=123456789abcdef&change=fffffffffffffffe"},
        {[](KorvelClient& c) {
             // All ones is the value that both setters treat as head, so it never shows up as
             // sixteen f digits.
             c.setCommitHash(allOnes);
             c.setChangeID(allOnes);
         },
         "POST /query?graph=default&commit=head&change=head"},
        {[](KorvelClient& c) {
             // Setting a value before clearing it shows that the clear really goes back to head.
             c.setCommitHash(5);
             c.clearCommitHash();
             c.setChangeID(6);
             c.clearChangeID();
         },
         "POST /query?graph=default&commit=head&change=head"},
        {[](KorvelClient& c) { c.setGraphName("g_1-2.x\xC3\xA9"); },
         "POST /query?graph=g_1-2.x\xC3\xA9&commit=head&change=head"},
    };
    for (const Case& c : cases) {
        // Each case gets its own server because a script covers one connection. The expected Host
        // line therefore has to read the port anew each time.
        LoopbackServer server({ConnectionScript().awaitRequest()});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        c.configure(client);
        client.connect();
        Peer::sendRequest(client, "q");
        client.disconnect();
        server.waitUntilDone();
        EXPECT_EQ(server.received(0), expectedRequest(c.requestLine, server.portText(), "q"));
    }
}

// An empty body still carries "Content-Length: 0", and the request ends with the blank line after
// the head.
TEST(KorvelClientRequest, EmptyQueryIsSentAsHeadAlone) {
    LoopbackServer server({ConnectionScript().awaitRequest()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    Peer::sendRequest(client, "");
    client.disconnect();
    server.waitUntilDone();
    EXPECT_EQ(server.received(0), expectedRequest("POST /query?graph=default&commit=head&change=head",
                                                  server.portText(), ""));
}

TEST(KorvelClientRequest, RequestsFollowEachOtherOnOneConnection) {
    // Both requests arrive on connection 0, so received(0) is their concatenation in sending
    // order.
    LoopbackServer server({ConnectionScript().awaitRequest().awaitRequest()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    Peer::sendRequest(client, "first");
    // The name is changed while connected. Only the second request shows it, so the head is built
    // from the current settings at each send.
    client.setGraphName("other");
    // The explicit length keeps the NUL and what follows it; built from the literal alone, the
    // string would end after "se".
    Peer::sendRequest(client, std::string("se\0ond", 6));
    client.disconnect();
    server.waitUntilDone();
    EXPECT_EQ(server.received(0),
              expectedRequest("POST /query?graph=default&commit=head&change=head",
                              server.portText(), "first") +
                  expectedRequest("POST /query?graph=other&commit=head&change=head",
                                  server.portText(), std::string("se\0ond", 6)));
}

TEST(KorvelClientRequest, UnsafeTextsAreRefusedBeforeAnyByteIsSent) {
    const std::string badGraph =
        "Invalid graph name: it must not contain blanks, control characters, '&' or '#'";
    struct Case {
        std::function<void(KorvelClient&)> configure;
        std::string message;
    };
    const Case cases[] = {
        {[](KorvelClient& c) { c.setGraphName("a b"); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName("a\r\nX-Injected: 1"); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName("a&commit=0"); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName("a#b"); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName("a\tb"); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName(std::string("a\0b", 3)); }, badGraph},
        {[](KorvelClient& c) { c.setGraphName("a\x7F"); }, badGraph},
    };
    for (const Case& c : cases) {
        LoopbackServer server({ConnectionScript().awaitRequest()});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        client.connect();
        c.configure(client);
        EXPECT_THROW_EXACT(Peer::sendRequest(client, "RETURN 1"), InvalidSettingException, c.message);
        client.disconnect();
        server.waitUntilDone();
        EXPECT_EQ(server.received(0), "");
    }
}

TEST(KorvelClientRequest, AddressAndPortAreCheckedWhenSetAndNamedInTheRefusal) {
    const auto badHost = [](const std::string& shown) {
        return "Invalid remote address \"" + shown + "\": it must not contain control characters";
    };
    const auto badPort = [](const std::string& shown) {
        return "Invalid remote port \"" + shown + "\": it must be a decimal number from 1 to 65535";
    };
    const struct {
        std::function<void(KorvelClient&)> set;
        std::string message;
    } cases[] = {
        {[](KorvelClient& c) { c.setRemoteAddress("127.0.0.1\r\nX-Injected: 1"); },
         badHost("127.0.0.1\\x0d\\x0aX-Injected: 1")},
        {[](KorvelClient& c) { c.setRemoteAddress("127.0.0.1\x7F"); }, badHost("127.0.0.1\\x7f")},
        {[](KorvelClient& c) { c.setRemotePort("80\n"); }, badPort("80\\x0a")},
        {[](KorvelClient& c) { c.setRemotePort("99999"); }, badPort("99999")},
        {[](KorvelClient& c) { c.setRemotePort("65536"); }, badPort("65536")},
        {[](KorvelClient& c) { c.setRemotePort("0"); }, badPort("0")},
        {[](KorvelClient& c) { c.setRemotePort(""); }, badPort("")},
        {[](KorvelClient& c) { c.setRemotePort("abc"); }, badPort("abc")},
        {[](KorvelClient& c) { c.setRemotePort("-1"); }, badPort("-1")},
        {[](KorvelClient& c) { c.setRemotePort("+80"); }, badPort("+80")},
        {[](KorvelClient& c) { c.setRemotePort(" 80"); }, badPort(" 80")},
        {[](KorvelClient& c) { c.setRemotePort("000080"); }, badPort("000080")},
        {[](KorvelClient& c) { c.setRemotePort("http"); }, badPort("http")},
    };
    for (const auto& c : cases) {
        KorvelClient client("127.0.0.1", "8080", nullptr, 64);
        EXPECT_THROW_EXACT(c.set(client), InvalidSettingException, c.message);
        EXPECT_EQ(client.remoteAddress(), "127.0.0.1");
        EXPECT_EQ(client.remotePort(), "8080");
    }
    EXPECT_THROW_EXACT(KorvelClient("127.0.0.1", "99999", nullptr, 64), InvalidSettingException, badPort("99999"));
    KorvelClient client("127.0.0.1", "65535", nullptr, 64);
    client.setRemotePort("1");
    EXPECT_EQ(client.remotePort(), "1");
}

TEST(KorvelClientRequest, SendingWithoutConnectionReportsTheSystemError) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    EXPECT_THROW_EXACT(Peer::sendRequest(client, "RETURN 1"), KorvelConnectionException,
                       std::string("Failed to send HTTP request: ") + std::strerror(EBADF));
}

TEST(KorvelClientRequest, SendingToAClosedPeerIsAnErrorNotASignal) {
    PlainListener listener;
    KorvelClient client("127.0.0.1", listener.portText(), nullptr, 64);
    client.connect();
    ::close(listener.accept());
    // Once the peer has answered with a reset, sends fail with EPIPE; without MSG_NOSIGNAL this
    // process would die of SIGPIPE instead.
    const std::string query(1 << 16, 'q');
    std::string message;
    // Early sends may succeed, since the kernel can take the bytes before the peer's reset
    // arrives. The loop repeats until one fails, at most 100 times.
    for (int attempt = 0; attempt < 100 && message.empty(); ++attempt) {
        try {
            Peer::sendRequest(client, query);
        } catch (const KorvelException& e) {
            message = e.what();
        }
    }
    // Only the prefix is compared, because the system error depends on when the reset is noticed.
    EXPECT_TRUE(message.starts_with("Failed to send HTTP request: ")) << message;
    // A failed send does not close the connection; the client counts as connected until told
    // otherwise.
    EXPECT_TRUE(client.isConnected());
}

}  // namespace
}  // namespace net::proto

// Tests of the transport client's connection handling and receive primitives on real sockets.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/PlainListener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

namespace net::proto {
namespace {

using Peer = KorvelClientTestPeer;
using test::ConnectionScript;
using test::LoopbackServer;
using test::PlainListener;
using test::unusedPort;

size_t openDescriptorCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                              std::filesystem::directory_iterator()));
}

TEST(KorvelClientConnect, RefusedConnectionNamesHostAndPortAndLeavesNoDescriptor) {
    const std::string port = unusedPort();
    KorvelClient client("127.0.0.1", port, nullptr, 64);
    const size_t before = openDescriptorCount();
    EXPECT_THROW_EXACT(client.connect(), KorvelConnectionException,
                       "Failed to connect to 127.0.0.1:" + port + ": " + std::strerror(ECONNREFUSED));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(KorvelClientConnect, UnresolvableAddressIsReportedWithTheResolverText) {
    KorvelClient client("no-such-host.invalid", "80", nullptr, 64);
    addrinfo* none = nullptr;
    const int lookup = getaddrinfo("no-such-host.invalid", "80", nullptr, &none);
    ASSERT_NE(lookup, 0);
    const size_t before = openDescriptorCount();
    EXPECT_THROW_EXACT(client.connect(), KorvelConnectionException,
                       std::string("Failed to resolve remote address no-such-host.invalid: ") + gai_strerror(lookup));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(KorvelClientConnect, ConnectsToTheSecondAddressWhenTheFirstRefuses) {
    LoopbackServer server({ConnectionScript()});
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", server.portText().c_str(), &hints, &list), 0);
    const bool ipv6First = list->ai_family == AF_INET6 && list->ai_next != nullptr &&
                           list->ai_next->ai_family == AF_INET;
    freeaddrinfo(list);
    if (!ipv6First) {
        GTEST_SKIP() << "localhost does not resolve to ::1 followed by 127.0.0.1 on this machine";
    }
    KorvelClient client("localhost", server.portText(), nullptr, 64);
    const size_t before = openDescriptorCount();
    client.connect();
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before + 1 + 1);  // the client's socket and the server's
    client.disconnect();
    server.waitUntilDone();
}

TEST(KorvelClientConnect, ConnectingAgainClosesTheFirstSocketBeforeOpeningTheSecond) {
    PlainListener listener;
    KorvelClient client("127.0.0.1", listener.portText(), nullptr, 64);
    client.connect();
    const int first = Peer::socket(client);
    client.connect();
    // Descriptors are numbered lowest-free-first, and no other thread opens any here.
    EXPECT_EQ(Peer::socket(client), first);

    const int firstPeer = listener.accept();
    char byte;
    EXPECT_EQ(::recv(firstPeer, &byte, 1, 0), 0);  // the first connection has been closed
    ::close(firstPeer);
}

TEST(KorvelClientConnect, SettingsTakeEffectAtTheNextConnect) {
    LoopbackServer server({ConnectionScript()});
    KorvelClient client("127.0.0.2.invalid", "1", nullptr, 64);
    client.setRemoteAddress("127.0.0.1");
    client.setRemotePort(server.portText());
    EXPECT_FALSE(client.isConnected());
    client.connect();
    EXPECT_TRUE(client.isConnected());
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    server.waitUntilDone();
}

TEST(KorvelClientConnect, DisconnectWithoutConnectionIsHarmless) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(Peer::scratchPos(client), 0u);
    EXPECT_EQ(Peer::scratchLen(client), 0u);
    EXPECT_EQ(Peer::inBuf(client).size(), 0u);
}

TEST(KorvelClientConnect, DisconnectResetsTheReceiveStateAndClosesTheConnection) {
    LoopbackServer server({ConnectionScript().send("0123456789")});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    while (Peer::scratchLen(client) < 10) {
        Peer::fillScratch(client);
    }
    char four[4];
    Peer::recvExactly(client, four, 4);
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(Peer::scratchPos(client), 0u);
    EXPECT_EQ(Peer::scratchLen(client), 0u);
    server.waitUntilDone();  // returns only once the server saw the connection closed
}

TEST(KorvelClientConnect, DestructionClosesTheConnection) {
    LoopbackServer server({ConnectionScript()});
    const size_t before = openDescriptorCount();
    {
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        client.connect();
    }
    server.waitUntilDone();
    EXPECT_EQ(openDescriptorCount(), before);
}

// Connects a client to a server that plays script, for the receive primitives.
struct Connected {
    explicit Connected(ConnectionScript script) : server({std::move(script)}) {
        client.setRemotePort(server.portText());
        client.connect();
    }
    void fillScratchTo(size_t n) {
        while (Peer::scratchLen(client) < n) {
            Peer::fillScratch(client);
        }
    }

    LoopbackServer server;
    KorvelClient client{"127.0.0.1", "1", nullptr, 64};
};

TEST(KorvelClientReceive, ExactReadServedFromScratchAloneLeavesTheRestThere) {
    // The server closes after its 12 bytes: any socket read would end in an exception.
    Connected c(ConnectionScript().send("abcdefghijkl").closeAfter(12));
    c.fillScratchTo(12);
    char ten[10];
    Peer::recvExactly(c.client, ten, 10);
    EXPECT_EQ(std::string(ten, 10), "abcdefghij");
    EXPECT_EQ(Peer::scratchLen(c.client) - Peer::scratchPos(c.client), 2u);
    char two[2];
    Peer::recvExactly(c.client, two, 2);
    EXPECT_EQ(std::string(two, 2), "kl");
}

TEST(KorvelClientReceive, ExactReadTakesScratchBytesFirstThenTheSocket) {
    Connected c(ConnectionScript().send("abcd").stall().send("efghij"));
    c.fillScratchTo(4);
    ASSERT_EQ(Peer::scratchLen(c.client), 4u);
    c.server.release();
    char ten[10];
    Peer::recvExactly(c.client, ten, 10);
    EXPECT_EQ(std::string(ten, 10), "abcdefghij");
    EXPECT_EQ(Peer::scratchPos(c.client), 4u);
}

TEST(KorvelClientReceive, ExactReadLoopsOverShortReads) {
    Connected c(ConnectionScript().send("one byte at a time").oneBytePerWrite());
    char text[18];
    Peer::recvExactly(c.client, text, sizeof(text));
    EXPECT_EQ(std::string(text, sizeof(text)), "one byte at a time");
}

TEST(KorvelClientReceive, ZeroLengthReadNeedsNoConnection) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    Peer::recvExactly(client, nullptr, 0);
    EXPECT_FALSE(client.isConnected());
}

TEST(KorvelClientReceive, FullScratchIsReportedWithoutReading) {
    Connected c(ConnectionScript().send(std::string(1100, 'x')));
    c.fillScratchTo(Peer::scratchCapacity());
    EXPECT_EQ(Peer::scratchLen(c.client), Peer::scratchCapacity());
    EXPECT_THROW_EXACT(Peer::fillScratch(c.client), ProtocolException, "HTTP scratch buffer full");
    EXPECT_EQ(Peer::scratchLen(c.client), Peer::scratchCapacity());
}

TEST(KorvelClientReceive, PeerClosingIsReportedByEachPrimitive) {
    {
        Connected c(ConnectionScript().send("ab").closeAfter(2));
        c.fillScratchTo(2);
        EXPECT_THROW_EXACT(Peer::fillScratch(c.client), KorvelConnectionException,
                           "Connection closed during HTTP read");
        EXPECT_TRUE(c.client.isConnected());  // a failed read does not close the connection
    }
    {
        Connected c(ConnectionScript().send("ab").closeAfter(2));
        char three[3];
        EXPECT_THROW_EXACT(Peer::recvExactly(c.client, three, 3), KorvelConnectionException,
                           "Connection closed mid-response");
    }
}

TEST(KorvelClientReceive, ReadsWithoutConnectionReportTheSystemError) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    char byte;
    EXPECT_THROW_EXACT(Peer::fillScratch(client), KorvelConnectionException,
                       std::string("Failed to read HTTP response: ") + std::strerror(EBADF));
    EXPECT_THROW_EXACT(Peer::recvExactly(client, &byte, 1), KorvelConnectionException,
                       std::string("Failed to read response body: ") + std::strerror(EBADF));
}

TEST(KorvelClientReceive, CrlfMustBeExactlyCarriageReturnThenLineFeed) {
    struct Case {
        std::string bytes;
        bool accepted;
    };
    for (const Case& c : {Case{"\r\n", true}, Case{"\n\r", false}, Case{"\r\r", false},
                          Case{"ab", false}}) {
        Connected connected(ConnectionScript().send(c.bytes));
        if (c.accepted) {
            EXPECT_NO_THROW(Peer::recvCrlf(connected.client));
        } else {
            EXPECT_THROW_EXACT(Peer::recvCrlf(connected.client), ProtocolException,
                               "Expected CRLF between chunks");
        }
    }
}

}  // namespace
}  // namespace net::proto

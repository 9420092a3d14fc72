// Tests of the transport client's connection handling and receive primitives on real sockets.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/PlainListener.h"

#include <netdb.h>
#include <sys/uio.h>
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

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor that the iterator opens
// to read the directory is among them at each call, so a count has meaning only when compared with
// another one.
size_t openDescriptorCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                              std::filesystem::directory_iterator()));
}

TEST(KorvelClientConnect, RefusedConnectionNamesHostAndPortAndLeavesNoDescriptor) {
    const std::string port = unusedPort();
    KorvelClient client("127.0.0.1", port, nullptr, 64);
    // Counted after the client is built, so that connect() is the one step that could change the
    // number.
    const size_t before = openDescriptorCount();
    EXPECT_THROW_EXACT(client.connect(), KorvelConnectionException,
                       "Failed to connect to 127.0.0.1:" + port + ": " + std::strerror(ECONNREFUSED));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(KorvelClientConnect, UnresolvableAddressIsReportedWithTheResolverText) {
    KorvelClient client("no-such-host.invalid", "80", nullptr, 64);
    addrinfo* none = nullptr;
    // The resolver is asked directly first, because its error code for an unknown name can differ
    // between machines, for example with and without a network. The lookup also comes before the
    // count, so whatever a first lookup leaves open in the process is already included.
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
    // A socket left open by the refused first attempt would make this before + 3.
    EXPECT_EQ(openDescriptorCount(), before + 1 + 1);  // the client's socket and the server's
    client.disconnect();
    server.waitUntilDone();
}

TEST(KorvelClientConnect, ConnectingAgainClosesTheFirstSocketBeforeOpeningTheSecond) {
    PlainListener listener;
    KorvelClient client("127.0.0.1", listener.portText(), nullptr, 64);
    // The kernel completes a connection to a listening socket before accept() is called, so both
    // connects succeed with no server thread.
    client.connect();
    const int first = Peer::socket(client);
    client.connect();
    // Descriptors are numbered lowest-free-first, and no other thread opens any here.
    EXPECT_EQ(Peer::socket(client), first);

    // Connections are accepted in the order they arrived, so this is the peer of the first
    // connect().
    const int firstPeer = listener.accept();
    char byte;
    EXPECT_EQ(::recv(firstPeer, &byte, 1, 0), 0);  // the first connection has been closed
    ::close(firstPeer);
}

TEST(KorvelClientConnect, SettingsTakeEffectAtTheNextConnect) {
    LoopbackServer server({ConnectionScript()});
    // Connecting with these constructor values would fail, so the successful connect() below
    // proves that the setters' values were used.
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
    EXPECT_EQ(Peer::inBuf(client).size(), 0u);
}

TEST(KorvelClientConnect, DisconnectClosesTheConnectionWithUnreadInput) {
    LoopbackServer server({ConnectionScript().send("0123456789")});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    char four[4];
    iovec target{four, sizeof(four)};
    // Takes at most 4 of the 10 bytes, so at least 6 have not been read when disconnect() runs. On
    // Linux, closing a socket that holds unread input resets the connection instead of ending it
    // in the normal way.
    EXPECT_GT(Peer::connection(client).receive(std::span(&target, 1), "closed", "failed: "), 0u);
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    server.waitUntilDone();  // returns only once the server saw the connection closed
}

TEST(KorvelClientConnect, DestructionClosesTheConnection) {
    LoopbackServer server({ConnectionScript()});
    const size_t before = openDescriptorCount();
    {
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        client.connect();
    }
    // Waiting comes before counting, because the server's end of the connection is a descriptor of
    // this same process.
    server.waitUntilDone();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Connection, AReadReportsAClosedPeerAndASystemErrorInTheCallersWords) {
    LoopbackServer server({ConnectionScript().send("ab").closeAfter(2)});
    Connection connection;
    connection.open("127.0.0.1", server.portText(), std::nullopt);
    char bytes[4];
    iovec target{bytes, sizeof(bytes)};
    size_t got = 0;
    // The two bytes may arrive in one read or in two. The loop stops at exactly 2, so that the
    // next read meets the end of the stream. Each read overwrites the start of the buffer, whose
    // contents do not matter here.
    while (got < 2) {
        got += connection.receive(std::span(&target, 1), "closed here", "failed here: ");
    }
    EXPECT_THROW_EXACT(connection.receive(std::span(&target, 1), "closed here", "failed here: "),
                       KorvelConnectionException, "closed here");
    connection.close();
    // After close() the read fails in the system call with EBADF, so the caller's prefix is
    // followed by the system's text, whereas a closed peer gives the first text alone.
    EXPECT_THROW_EXACT(connection.receive(std::span(&target, 1), "closed here", "failed here: "),
                       KorvelConnectionException, std::string("failed here: ") + std::strerror(EBADF));
}

}  // namespace
}  // namespace net::proto

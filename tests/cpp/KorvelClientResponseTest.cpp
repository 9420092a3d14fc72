// Tests of reading responses from a real socket: what a cut connection is reported as, responses
// that follow each other on one connection, and bytes that no request asked for.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using Peer = KorvelClientTestPeer;
using test::bytesOf;
using test::ConnectionScript;
using test::lastChunk;
using test::LoopbackServer;
using test::okHead;
using test::packet;

void ignoreBatch(db::Dataframe*) {}

std::string endResponse(float time) { return okHead() + packet(MessageTypes::END, bytesOf(time)) + lastChunk(); }

// Blocks until bytes (or the end of the stream) wait on the client's socket.
void awaitInput(KorvelClient& client) {
    pollfd readable{Peer::socket(client), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, -1), 1);
}

TEST(KorvelClientResponse, ACutConnectionIsReportedByWhereItCutTheResponse) {
    const std::string response = okHead() + packet(MessageTypes::DATA, "0123456789") + lastChunk();
    const size_t head = okHead().size();
    struct Case {
        size_t closeAfter;
        std::string message;
    };
    const Case cases[] = {
        {0, "Connection closed during HTTP read"},
        {head - 1, "Connection closed during HTTP read"},
        {head, "Connection closed mid-response"},
        {head + 9, "Connection closed mid-response"},
        {head + 10, "Connection closed mid-chunk"},
        {head + 17, "Connection closed mid-chunk"},
        {head + 25, "Connection closed mid-response"},
        {response.size() - 1, "Connection closed mid-response"},
    };
    for (bool oneByteAtATime : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.closeAfter);
            ConnectionScript script;
            script.awaitRequest().send(response).closeAfter(c.closeAfter);
            if (oneByteAtATime) {
                script.oneBytePerWrite();
            }
            LoopbackServer server({script});
            KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
            client.connect();
            EXPECT_THROW_EXACT(client.sendQuery("q", ignoreBatch), KorvelConnectionException, c.message);
            EXPECT_FALSE(client.isConnected());
            EXPECT_TRUE(client.reconnectsAtNextQuery());
        }
    }
}

TEST(KorvelClientResponse, AQueryWithoutAConnectionReportsTheSystemError) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    EXPECT_THROW_EXACT(client.sendQuery("q", ignoreBatch), KorvelConnectionException,
                       std::string("Failed to send HTTP request: ") + std::strerror(EBADF));
}

TEST(KorvelClientResponse, ResponsesFollowEachOtherOnOneConnection) {
    const std::string second = okHead() + packet(MessageTypes::ERROR, "\x02syntax") + lastChunk();
    LoopbackServer server({ConnectionScript().awaitRequest().send(endResponse(1.0f)).awaitRequest().send(second)});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    EXPECT_EQ(client.sendQuery("one", ignoreBatch).time, 1.0f);
    const QueryOutcome outcome = client.sendQuery("two", ignoreBatch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.errorMessage, "syntax");
    client.disconnect();
    server.waitUntilDone();
}

TEST(KorvelClientResponse, BytesAfterAResponseCloseItsConnectionAndTheNextQueryGetsItsOwnAnswer) {
    // The stray bytes arrive with the response, or while the connection is idle.
    const std::string stray = endResponse(9.0f);
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "arriving later" : "arriving with the response");
        ConnectionScript first;
        if (later) {
            first.awaitRequest().send(endResponse(1.0f)).stall().send(stray);
        } else {
            first.awaitRequest().send(endResponse(1.0f) + stray);
        }
        LoopbackServer server({first, ConnectionScript().awaitRequest().send(endResponse(2.0f))});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        client.connect();
        EXPECT_EQ(client.sendQuery("one", ignoreBatch).time, 1.0f);
        if (later) {
            server.release();
            awaitInput(client);
        }
        EXPECT_EQ(client.sendQuery("two", ignoreBatch).time, 2.0f);
        // The request went out once, on the new connection.
        EXPECT_EQ(server.received(0).find("two"), std::string::npos);
        EXPECT_NE(server.received(1).find("two"), std::string::npos);
        client.disconnect();
        server.waitUntilDone();
    }
}

}  // namespace
}  // namespace net::proto

// The 32-bit length limits of a request, checked before anything is sent. The texts beyond them
// are 4 GiB long; resize_and_overwrite (C++23, hence this file's own language standard) makes them
// without writing their pages, so they cost address space, not memory.
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;

constexpr size_t beyondUint32 = size_t{std::numeric_limits<uint32_t>::max()} + 1;

std::string untouchedText(size_t length) {
    std::string text;
    text.resize_and_overwrite(length, [](char*, size_t size) { return size; });
    return text;
}

// A client connected to a server that expects a request that never comes.
struct Connected {
    Connected() : server({ConnectionScript().awaitRequest()}), client("127.0.0.1", server.portText(), nullptr, 64) {
        client.connect();
    }
    // Nothing was sent and the connection was kept.
    void expectUntouched() {
        EXPECT_TRUE(client.isConnected());
        EXPECT_FALSE(client.reconnectsAtNextQuery());
        client.disconnect();
        server.waitUntilDone();
        EXPECT_EQ(server.received(0), "");
    }
    LoopbackServer server;
    KorvelClient client;
};

const std::function<void(db::Dataframe*)> noBatch = [](db::Dataframe*) {};

// The checks name the transport client as their source, like its other assertion texts.
TEST(KorvelClientRequestLimits, AQueryBeyondUint32FailsTheTransportClientsAssertion) {
    Connected c;
    EXPECT_ASSERTION(c.client.sendQuery(untouchedText(beyondUint32), noBatch),
                     "query.length() <= std::numeric_limits<uint32_t>::max()",
                     "net/korvel_proto_client/KorvelClient.cpp", "Query length exceeds uint32 maximum");
    c.expectUntouched();
}

TEST(KorvelClientRequestLimits, AGraphNameBeyondUint32FailsTheTransportClientsAssertion) {
    Connected c;
    KorvelClientTestPeer::takeGraphName(c.client, untouchedText(beyondUint32));
    EXPECT_ASSERTION(c.client.sendQuery("RETURN 1", noBatch),
                     "_graphName.length() <= std::numeric_limits<uint32_t>::max()",
                     "net/korvel_proto_client/KorvelClient.cpp", "Graph name length exceeds uint32 maximum");
    c.expectUntouched();
}

}  // namespace
}  // namespace net::proto

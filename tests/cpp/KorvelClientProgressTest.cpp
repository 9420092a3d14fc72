// Tests of what a query tells while it runs and afterwards, against a real loopback server: the
// rows after each batch, the bytes of the response received, and why the client reconnected.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/LocalMemory.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;
using test::bytesOf;
using test::packet;

constexpr size_t inBufCapacity = 65536;

// Each result in these tests has the single column "n".
const std::string schema = packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}}));
const std::string batchEnd = packet(MessageTypes::BATCH_END);
const std::string end = packet(MessageTypes::END, bytesOf(0.5f));

// A DATA packet holds the row count followed by the column's values, here 0 to count - 1: rows(3)
// carries the count 3 and then 0, 1, 2. The casts fix the types, and so the widths, in which the
// numbers are encoded.
std::string rows(size_t count) {
    std::string payload = bytesOf(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        payload += bytesOf(static_cast<long>(i));
    }
    return packet(MessageTypes::DATA, payload);
}

// Batches of 2, 3 and 4 rows.
const std::string threeBatches = test::okHead() + schema + rows(2) + batchEnd + rows(3) + batchEnd + rows(4) + batchEnd +
                                 end + test::lastChunk();
// The response is complete and valid, but its head announces that the connection will not serve
// another request.
const std::string closingHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
// Has no head, so that a test can put either head before it. It ends with the last chunk, so a
// byte appended to it lies outside the response.
const std::string oneBatch = schema + rows(1) + batchEnd + end + test::lastChunk();

class KorvelClientProgressTest : public ::testing::Test {
protected:
    // Takes one script per expected connection, in order. The server must exist before the client,
    // which needs its port. The connect() here is not counted as a reconnect.
    void serve(std::vector<ConnectionScript> scripts) {
        server.emplace(std::move(scripts));
        client.emplace("127.0.0.1", server->portText(), &mem, inBufCapacity);
        client->connect();
    }

    // Members are destroyed in reverse order: the client goes first, while the server and the
    // memory it points to still exist.
    db::LocalMemory mem;
    std::optional<LoopbackServer> server;
    std::optional<KorvelClient> client;
};

TEST_F(KorvelClientProgressTest, EachBatchReportsTheRowsSoFarAndTheResponseEndsWithAllItsBytes) {
    // One byte per write: the bytes received grow batch by batch.
    serve({ConnectionScript().awaitRequest().oneBytePerWrite().send(threeBatches)});
    std::vector<size_t> rowsSeen;
    std::vector<uint64_t> batchesSeen;
    std::vector<uint64_t> bytesSeen;
    // The observer runs inside query(), after the batch has been counted: at its first call
    // responseBatches() is already 1.
    client->query("q", [&](size_t rowsSoFar) {
        rowsSeen.push_back(rowsSoFar);
        batchesSeen.push_back(client->responseBatches());
        bytesSeen.push_back(client->responseBytes());
    });
    // The rows are running totals: 2, then 2 + 3 = 5, then 5 + 4 = 9.
    EXPECT_EQ(rowsSeen, (std::vector<size_t>{2, 5, 9}));
    EXPECT_EQ(batchesSeen, (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_EQ(bytesSeen.size(), 3u);
    // Had the response come in one write, it could have been received whole before the first batch
    // was reported, and these counts could be equal.
    EXPECT_LT(bytesSeen[0], bytesSeen[1]);
    EXPECT_LT(bytesSeen[1], bytesSeen[2]);
    EXPECT_LE(bytesSeen[2], threeBatches.size());
    // Once the query has returned, the count covers the head, the END packet and the last chunk as
    // well.
    EXPECT_EQ(client->responseBytes(), threeBatches.size());
}

TEST_F(KorvelClientProgressTest, AnExceptionOfTheBatchObserverEndsTheQueryAndTheNextReconnectsForIt) {
    serve({ConnectionScript().awaitRequest().send(threeBatches), ConnectionScript().awaitRequest().send(threeBatches)});
    EXPECT_THROW(client->query("q", [](size_t) { throw std::runtime_error("stop"); }), std::runtime_error);
    EXPECT_FALSE(client->isConnected());
    // The failed query closed the connection, but a reconnect is counted only when the next query
    // opens a new one.
    EXPECT_EQ(client->reconnects().count, 0u);
    client->query("q");
    EXPECT_EQ(client->reconnects().count, 1u);
    EXPECT_EQ(client->reconnects().lastReason, ReconnectReason::FailedQuery);
    EXPECT_TRUE(reconnectsAfterError(ReconnectReason::FailedQuery));
    // The count belongs to the latest response alone; the bytes read for the failed query are not
    // added.
    EXPECT_EQ(client->responseBytes(), threeBatches.size());
}

TEST_F(KorvelClientProgressTest, TheReasonOfEachReconnectIsKept) {
    // Each of the first three connections becomes unusable for a different reason: the head asks
    // to close, a stray "x" follows the response, and the result is abandoned after its first
    // batch. The fourth serves the last query, so four queries make three reconnects.
    serve({ConnectionScript().awaitRequest().send(closingHead + oneBatch),
           ConnectionScript().awaitRequest().send(test::okHead() + oneBatch + "x"),
           ConnectionScript().awaitRequest().send(test::okHead() + schema + rows(1) + batchEnd),
           ConnectionScript().awaitRequest().send(test::okHead() + oneBatch)});
    client->query("q");
    EXPECT_EQ(client->reconnects().count, 0u);
    client->query("q");
    EXPECT_EQ(client->reconnects().lastReason, ReconnectReason::ServerAskedToClose);
    EXPECT_FALSE(reconnectsAfterError(ReconnectReason::ServerAskedToClose));
    // startQuery() has already reconnected when it returns, so the reason can be checked before a
    // batch is pulled.
    const uint64_t id = client->startQuery("q");
    EXPECT_EQ(client->reconnects().lastReason, ReconnectReason::BytesAfterResponse);
    ASSERT_TRUE(client->nextBatch(id));
    client->abandonQuery(id);
    client->query("q");
    EXPECT_EQ(client->reconnects().count, 3u);
    EXPECT_EQ(client->reconnects().lastReason, ReconnectReason::ResultAbandoned);
    EXPECT_EQ(reconnectReasonText(ReconnectReason::ResultAbandoned), "a result was closed before its end");
}

TEST_F(KorvelClientProgressTest, AResultWithoutBatchEndCountsOneBatchAndAnEmptyOneNone) {
    // Both responses come over one connection. In the first, END delivers the two rows that no
    // BATCH_END closed; in the second there is no DATA packet, and the count starts again from
    // zero.
    serve({ConnectionScript().awaitRequest().send(test::okHead() + schema + rows(2) + end + test::lastChunk())
               .awaitRequest().send(test::okHead() + schema + end + test::lastChunk())});
    client->query("q");
    EXPECT_EQ(client->responseBatches(), 1u);
    client->query("q");
    EXPECT_EQ(client->responseBatches(), 0u);
}

TEST_F(KorvelClientProgressTest, AServerThatClosedTheIdleConnectionIsTheReason) {
    const std::string response = test::okHead() + oneBatch;
    // The server closes right after the complete response, although its head did not announce it,
    // so the client can learn of the close only from the socket.
    serve({ConnectionScript().awaitRequest().send(response).closeAfter(response.size()),
           ConnectionScript().awaitRequest().send(response)});
    client->query("q");
    // The server's close has reached the idle connection before the next query looks at it.
    pollfd idle{KorvelClientTestPeer::socket(*client), POLLRDHUP, 0};
    // POLLRDHUP reports that the peer has closed its side. The wait is limited to 10 seconds, and
    // a timeout returns 0 and fails the test here.
    ASSERT_EQ(poll(&idle, 1, 10000), 1);
    client->query("q");
    EXPECT_EQ(client->reconnects().count, 1u);
    EXPECT_EQ(client->reconnects().lastReason, ReconnectReason::ServerClosedIdle);
}

}  // namespace
}  // namespace net::proto

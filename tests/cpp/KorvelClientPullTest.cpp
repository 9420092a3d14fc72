// Tests of the batch-by-batch query form against a real loopback server: batches pulled one at a
// time, empty results, ERROR packets between batches, cut connections, abandoned queries and the
// refusal of a second query while one is open.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;
using test::bytesOf;
using test::packet;

constexpr size_t inBufCapacity = 65536;
// Expected from startQuery() and sendQuery() alike.
constexpr char stillOpen[] = "A query of this client is still open: read it to its end or abandon it first";
// Expected for the id of a query that was read to its end, failed, was abandoned or was cut off by
// disconnect().
constexpr char noLongerOpen[] = "The query's result is no longer open on this client";

// Makes a complete response of the packets. With an empty string it is a head and the last chunk,
// a response without packets.
std::string withHead(const std::string& packets) { return test::okHead() + packets + test::lastChunk(); }

const std::string schema = packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}}));
const std::string batchEnd = packet(MessageTypes::BATCH_END);

// Encodes the row count and then the values. rows({}) is still a DATA packet, with the count 0,
// which is not the same as sending none.
std::string rows(std::initializer_list<long> values) {
    std::string payload = bytesOf(static_cast<uint32_t>(values.size()));
    for (long value : values) {
        payload += bytesOf(value);
    }
    return packet(MessageTypes::DATA, payload);
}

// The END payload is a single float, which the client reports as the outcome's time.
std::string end(float time) { return packet(MessageTypes::END, bytesOf(time)); }

// Builds the script of one connection that answers several requests in turn; each response waits
// for its own request.
ConnectionScript answering(std::vector<std::string> responses) {
    ConnectionScript script;
    for (std::string& response : responses) {
        script.awaitRequest().send(std::move(response));
    }
    return script;
}

// What a pulled batch shows: column "n", and how it was delivered.
struct Pulled {
    // Copied out of the batch, so that batches collected earlier can be compared after the client
    // has read on.
    std::vector<long> values;
    // True if a DATA packet came, even one with no rows; false for a result that has a schema but
    // no DATA.
    bool hasData;
    // True if the END packet delivered the batch, false if a BATCH_END did.
    bool atEnd;
    bool operator==(const Pulled&) const = default;
};

class KorvelClientPullTest : public ::testing::Test {
protected:
    // May be called again within a test. emplace() then destroys the old server while the old
    // client still exists, so the tests that loop first let the connection close and wait for the
    // server.
    void serve(std::vector<ConnectionScript> scripts) {
        server.emplace(std::move(scripts));
        client.emplace("127.0.0.1", server->portText(), &mem, inBufCapacity);
        client->connect();
    }

    // Pulls one batch, or gives nullopt once the result has ended. An exception from nextBatch()
    // passes through to the test.
    std::optional<Pulled> pull(uint64_t id) {
        const std::optional<ResultBatch> batch = client->nextBatch(id);
        if (!batch) {
            return std::nullopt;
        }
        Pulled pulled{{}, batch->hasData, batch->atEnd};
        // A batch without columns gives no values. The cast is to a reference, so a column of
        // another type throws std::bad_cast and fails the test.
        if (batch->columns->size() > 0) {
            pulled.values = dynamic_cast<const db::ColumnVector<long>&>(*batch->columns->getColumnAt(0)).getValues();
        }
        return pulled;
    }

    // The batches of a whole query, pulled.
    std::vector<Pulled> pullAll(uint64_t id) {
        std::vector<Pulled> batches;
        while (std::optional<Pulled> batch = pull(id)) {
            batches.push_back(*batch);
        }
        return batches;
    }

    db::LocalMemory mem;
    std::optional<LoopbackServer> server;
    std::optional<KorvelClient> client;
};

TEST_F(KorvelClientPullTest, BatchesArriveOneAtATimeAndTheResultEndsWithItsOutcome) {
    struct Case {
        const char* what;
        std::string packets;
        std::vector<Pulled> batches;
        uint8_t status;
        std::string message;
        float time;
    };
    // An empty result still gives one batch, delivered at END without data, while a response
    // without packets gives none. The first byte of an ERROR payload is the status and the rest is
    // the message: "\5boom" is status 5 and "boom". An ERROR ends the pulls without an exception,
    // and the time stays 0 because no END came.
    const Case cases[] = {
        {"three batches", schema + rows({1, 2}) + batchEnd + rows({3}) + batchEnd + rows({}) + batchEnd + end(0.5f),
         {{{1, 2}, true, false}, {{3}, true, false}, {{}, true, false}}, 0, "", 0.5f},
        {"one batch delivered at END", schema + rows({7}) + end(1.5f), {{{7}, true, true}}, 0, "", 1.5f},
        {"empty result", schema + end(2), {{{}, false, true}}, 0, "", 2.0f},
        {"no packets", "", {}, 0, "", 0.0f},
        {"ERROR after a batch", schema + rows({4}) + batchEnd + packet(MessageTypes::ERROR, "\5boom"),
         {{{4}, true, false}}, 5, "boom", 0.0f},
        {"ERROR before any batch", schema + packet(MessageTypes::ERROR, "\2syntax"), {}, 2, "syntax", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second response goes over the same connection, so each case, the ERROR ones
        // included, also proves that the connection is left at the start of the next response.
        serve({answering({withHead(c.packets), withHead(schema + rows({9}) + end(4))})});
        const uint64_t id = client->startQuery("MATCH (n) RETURN n");
        EXPECT_TRUE(client->hasOpenQuery());
        EXPECT_EQ(pullAll(id), c.batches);
        EXPECT_FALSE(client->hasOpenQuery());
        // The outcome stays readable after the query has closed.
        EXPECT_EQ(client->lastOutcome().status, c.status);
        EXPECT_EQ(client->lastOutcome().errorMessage, c.message);
        EXPECT_EQ(client->lastOutcome().time, c.time);
        EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, noLongerOpen);

        // The connection carries the next query, in either form.
        int callbacks = 0;
        EXPECT_EQ(client->sendQuery("RETURN 9", [&](db::Dataframe*) { ++callbacks; }).time, 4.0f);
        EXPECT_EQ(callbacks, 1);
        client->disconnect();
        server->waitUntilDone();
    }
}

TEST_F(KorvelClientPullTest, AnEndPacketThatIsBrokenFailsAfterItsBatchWasHandedOut) {
    // The END payload has 3 bytes, while a float needs 4.
    serve({answering({withHead(schema + rows({1}) + packet(MessageTypes::END, "abc"))})});
    const uint64_t id = client->startQuery("q");
    // END hands out the pending batch first; its payload is checked at the following pull, so the
    // row is not lost to the error.
    EXPECT_EQ(pull(id), (Pulled{{1}, true, true}));
    EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, "Invalid END packet payload size");
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->hasOpenQuery());
}

TEST_F(KorvelClientPullTest, ACutConnectionFailsTheQueryAndClosesIt) {
    const std::string response = withHead(schema + rows({1, 2}) + batchEnd + rows({3}) + batchEnd + end(1));
    // The offset in the whole response, head included, just after the first BATCH_END packet.
    const size_t firstBatchEnds = response.find(batchEnd) + batchEnd.size();
    struct Case {
        size_t cutAfter;
        const char* text;
    };
    // The first cut falls between two chunks, the second 14 bytes further on, inside the next
    // chunk. Both leave the first batch complete, so it can still be pulled before the failure.
    const Case cases[] = {
        {firstBatchEnds, "Connection closed mid-response"},
        {firstBatchEnds + 14, "Connection closed mid-chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConnectionScript cut = answering({response});
        cut.closeAfter(c.cutAfter);
        serve({cut});
        const uint64_t id = client->startQuery("q");
        EXPECT_EQ(pull(id), (Pulled{{1, 2}, true, false}));
        EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, c.text);
        EXPECT_FALSE(client->isConnected());
        EXPECT_FALSE(client->hasOpenQuery());
        // The failure is reported once; after it the id counts as closed and gives the other
        // message.
        EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, noLongerOpen);
        server->waitUntilDone();
    }
}

TEST_F(KorvelClientPullTest, AnAbandonedQueryClosesTheConnectionAndTheNextQueryRunsOnANewOne) {
    const std::string response = withHead(schema + rows({1}) + batchEnd + rows({2}) + batchEnd + end(1));
    serve({answering({response}), answering({withHead(schema + rows({5}) + end(3))})});
    const uint64_t id = client->startQuery("first");
    EXPECT_EQ(pull(id), (Pulled{{1}, true, false}));
    // The second batch and the END are still to be read on this connection, so it is closed
    // instead of being kept for the next query.
    client->abandonQuery(id);
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->hasOpenQuery());
    EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, noLongerOpen);
    // Abandoning again, or a query that is not open, changes nothing.
    client->abandonQuery(id);

    client->connect();
    const uint64_t next = client->startQuery("second");
    // A new id for each query keeps the old one from reaching the new result.
    EXPECT_NE(next, id);
    EXPECT_EQ(pullAll(next), (std::vector<Pulled>{{{5}, true, true}}));
    EXPECT_EQ(client->lastOutcome().time, 3.0f);
    client->disconnect();
    server->waitUntilDone();
    // Index 1 is the second connection, which shows that the query did not go over the abandoned
    // one.
    EXPECT_NE(server->received(1).find("second"), std::string::npos);
}

TEST_F(KorvelClientPullTest, WhileAQueryIsOpenNoOtherRuns) {
    serve({answering({withHead(schema + rows({1}) + batchEnd + rows({2}) + batchEnd + end(1))})});
    const uint64_t id = client->startQuery("q");
    EXPECT_EQ(pull(id), (Pulled{{1}, true, false}));
    // Both query forms are refused, and the exception leaves the open query and its connection as
    // they were.
    EXPECT_THROW_MSG(client->startQuery("other"), KorvelException, stillOpen);
    EXPECT_THROW_MSG(client->sendQuery("other", [](db::Dataframe*) {}), KorvelException, stillOpen);
    // The refusals sent nothing: the open query reads on.
    EXPECT_EQ(pullAll(id), (std::vector<Pulled>{{{2}, true, false}}));
    EXPECT_EQ(client->lastOutcome().time, 1.0f);
    client->disconnect();
    server->waitUntilDone();
    // Checked after waitUntilDone(), when the server has received everything the client sent.
    EXPECT_EQ(server->received(0).find("other"), std::string::npos);
}

TEST_F(KorvelClientPullTest, DisconnectingAbandonsTheOpenQuery) {
    serve({answering({withHead(schema + rows({1}) + batchEnd + end(1))})});
    const uint64_t id = client->startQuery("q");
    EXPECT_EQ(pull(id), (Pulled{{1}, true, false}));
    // The END packet has not been pulled yet, so the query is still open here; disconnect() closes
    // it without a call to abandonQuery().
    client->disconnect();
    EXPECT_FALSE(client->hasOpenQuery());
    EXPECT_THROW_MSG(client->nextBatch(id), KorvelException, noLongerOpen);
    server->waitUntilDone();
}

}  // namespace
}  // namespace net::proto

// A query's result read as Arrow record batches from a real loopback server: schema, one struct
// array per batch at every packet size, empty results, ERROR between batches, abandoning, and
// arrays that outlive the reader, the client and its memory.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/ResultStreamReader.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/arrow/ArrowExportCounters.h"
#include "storage/columns/LocalMemory.h"
#include "tests/cpp/ArrowReadBack.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

namespace net::proto {
namespace {

using db::arrow::test::rowTexts;
using db::arrow::test::typeText;
using test::ConnectionScript;
using test::LoopbackServer;
using test::packet;
using Rows = std::vector<std::string>;

// The payload is the four raw bytes of the float in host order. The tests compare the time read
// back with ==, which works because 0.5 and 1 are exact as floats.
std::string endPacket(float time) {
    std::string payload(sizeof(float), '\0');
    std::memcpy(payload.data(), &time, sizeof(float));
    return packet(MessageTypes::END, payload);
}

// Columns n (long), t (nullable text), s (text), c (constant long).
const std::string schema =
    packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}, {3, 1, "t"}, {3, 0, "s"}, {1, 2, "c"}}));

// Holds the values of one batch. The members must match the columns of `schema` in type, and
// packets() must pass them in that order.
struct Batch {
    db::ColumnVector<long> n;
    db::ColumnVector<std::optional<std::string>> t;
    db::ColumnVector<std::string> s;
    db::ColumnConst<long> c;

    // The batch's DATA packets, cut to payloads of at most `capacity` bytes.
    std::string packets(size_t capacity) const {
        std::string bytes;
        // Each payload becomes its own DATA packet, so a small capacity cuts one batch into many
        // packets. BATCH_END is added once, after the last of them.
        for (const std::string& payload : test::encodeBatch({&n, &t, &s, &c}, capacity).payloads) {
            bytes += packet(MessageTypes::DATA, payload);
        }
        return bytes + packet(MessageTypes::BATCH_END);
    }
};

Batch firstBatch() {
    Batch b;
    b.n.getValues() = {1, 2};
    // This text is 30 bytes long, so payloads of at most 9 bytes need at least four packets to
    // carry it. Row two pairs a null here with an empty text in s, and the two must stay distinct
    // when read back.
    b.t.getValues() = {std::string("a long text that spans packets"), std::nullopt};
    b.s.getValues() = {"x", ""};
    b.c.set(7);
    return b;
}

Batch secondBatch() {
    Batch b;
    b.n.getValues() = {3};
    b.t.getValues() = {std::string("ccc")};
    b.s.getValues() = {"yy"};
    // Differs from the first batch's 7, so a constant carried over from one batch to the next
    // would show up in the rows.
    b.c.set(8);
    return b;
}

const Rows firstRows = {"{1, 'a long text that spans packets', 'x', 7}", "{2, null, '', 7}"};
const Rows secondRows = {"{3, 'ccc', 'yy', 8}"};

class ResultStreamReaderTest : public ::testing::Test {
protected:
    // Can be called repeatedly in one test, but the earlier connection should be finished first,
    // because emplace destroys the old server while the old client still exists. The new server
    // comes before the new client, which needs its port.
    void serve(std::vector<ConnectionScript> scripts) {
        server.emplace(std::move(scripts));
        client = std::make_unique<KorvelClient>("127.0.0.1", server->portText(), memory.get(), 65536);
        client->connect();
    }

    // The rows of the next batch, read back and released.
    std::optional<Rows> next(ResultStreamReader& reader) {
        // Left uninitialized on purpose: it is read and released only after reader.next() has
        // returned true.
        ArrowArray array;
        if (!reader.next(&array)) {
            return std::nullopt;
        }
        ArrowSchema schema;
        db::arrow::exportSchema(reader.schema(), &schema);
        // The rows are copied into strings here, before the releases below end the life of the
        // Arrow data.
        Rows rows = rowTexts(schema, array);
        array.release(&array);
        schema.release(&schema);
        return rows;
    }

    void TearDown() override {
        // The client goes first, so the counts below are taken without it. Every array and schema
        // a test exported must be released by then.
        client.reset();
        EXPECT_EQ(db::arrow::liveArrowArrayNodes(), 0);
        EXPECT_EQ(db::arrow::liveArrowSchemaNodes(), 0);
    }

    // Declared before the client, and so destroyed after it, because the client is given a raw
    // pointer to this memory.
    std::unique_ptr<db::LocalMemory> memory = std::make_unique<db::LocalMemory>();
    std::optional<LoopbackServer> server;
    std::unique_ptr<KorvelClient> client;
};

// Scripts one connection that answers a single request, whatever its query text; this is why the
// tests can send just "q".
ConnectionScript answering(const std::string& body) {
    ConnectionScript script;
    script.awaitRequest().send(test::okHead() + body + test::lastChunk());
    return script;
}

TEST_F(ResultStreamReaderTest, OneStructArrayPerBatchAtEveryPacketSize) {
    const Batch first = firstBatch();
    const Batch second = secondBatch();
    for (const size_t capacity : {size_t{9}, size_t{10}, size_t{13}, size_t{40}, size_t{65536}}) {
        SCOPED_TRACE(::testing::Message() << "payloads of at most " << capacity << " bytes");
        serve({answering(schema + first.packets(capacity) + second.packets(capacity) + endPacket(0.5f))});
        ResultStreamReader reader(client.get(), "q");
        ArrowSchema exported;
        // The schema is exported before any call of next(), so it has to be known once the reader
        // is constructed.
        db::arrow::exportSchema(reader.schema(), &exported);
        EXPECT_EQ(typeText(exported), "+s<n:l,t:u?,s:u,c:l>");
        exported.release(&exported);
        EXPECT_EQ(next(reader), firstRows);
        EXPECT_EQ(next(reader), secondRows);
        EXPECT_EQ(next(reader), std::nullopt);
        EXPECT_TRUE(reader.ended());
        EXPECT_EQ(reader.outcome().time, 0.5f);
        EXPECT_TRUE(client->isConnected());
        // The connection is closed and the server's script finished before the next round's
        // serve() replaces both.
        client->disconnect();
        server->waitUntilDone();
    }
}

TEST_F(ResultStreamReaderTest, ResultsWithoutRowsHaveTheSchema) {
    struct Case {
        const char* what;
        std::string body;
        std::string type;
        // {} means that no batch arrives, while {{}} means one batch with zero rows.
        std::vector<Rows> batches;
    };
    const Case cases[] = {
        {"schema and END", schema + endPacket(1), "+s<n:l,t:u?,s:u,c:l>", {}},
        {"a batch without DATA", schema + packet(MessageTypes::BATCH_END) + endPacket(1), "+s<n:l,t:u?,s:u,c:l>",
         {{}}},
        {"no SCHEMA", endPacket(1), "+s", {}},
        // A result of constants alone has one row as soon as one of them holds its value, and a
        // null constant holds its null from the start.
        {"a null constant alone", packet(MessageTypes::SCHEMA, test::schemaPayload({{19, 2, "z"}})) + endPacket(1),
         "+s<z:n?>", {{"{null}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve({answering(c.body)});
        ResultStreamReader reader(client.get(), "q");
        ArrowSchema exported;
        db::arrow::exportSchema(reader.schema(), &exported);
        EXPECT_EQ(typeText(exported), c.type);
        exported.release(&exported);
        std::vector<Rows> batches;
        // The loop tests the optional, not the rows in it, so a batch without rows still counts as
        // a batch.
        while (std::optional<Rows> rows = next(reader)) {
            batches.push_back(*rows);
        }
        EXPECT_EQ(batches, c.batches);
        EXPECT_EQ(reader.outcome().time, 1.0f);
        client->disconnect();
        server->waitUntilDone();
    }
}

TEST_F(ResultStreamReaderTest, AnErrorBetweenBatchesEndsTheResultWithItsStatus) {
    // The payload is a status byte followed by the message. The octal escape stops before the b;
    // written as \x5, it would take the b in as a hex digit.
    serve({answering(schema + firstBatch().packets(65536) + packet(MessageTypes::ERROR, "\5boom"))});
    ResultStreamReader reader(client.get(), "q");
    EXPECT_EQ(next(reader), firstRows);
    EXPECT_EQ(next(reader), std::nullopt);
    EXPECT_EQ(reader.outcome().status, 5);
    EXPECT_EQ(reader.outcome().errorMessage, "boom");
    EXPECT_TRUE(client->isConnected());
    // The result has already ended with the error, so there is nothing left to abandon and the
    // connection stays open.
    EXPECT_FALSE(reader.abandon());
    client->disconnect();
    server->waitUntilDone();
}

TEST_F(ResultStreamReaderTest, AbandoningClosesTheConnectionAndAClosedQueryCannotBeRead) {
    serve({answering(schema + firstBatch().packets(65536) + secondBatch().packets(65536) + endPacket(1))});
    {
        ResultStreamReader reader(client.get(), "q");
        EXPECT_EQ(next(reader), firstRows);
        // Only the first call reports true; with a batch and END still unread, it closes the
        // connection. The second finds nothing to abandon, and next() then throws instead of
        // returning nullopt.
        EXPECT_TRUE(reader.abandon());
        EXPECT_FALSE(client->isConnected());
        EXPECT_FALSE(reader.abandon());
        ArrowArray array;
        EXPECT_THROW(reader.next(&array), KorvelException);
    }
    server->waitUntilDone();
}

TEST_F(ResultStreamReaderTest, ArraysOutliveTheReaderTheClientAndItsMemory) {
    serve({answering(schema + firstBatch().packets(16) + endPacket(1))});
    // Declared outside the block so that both outlive the reader.
    ArrowArray array;
    ArrowSchema exported;
    {
        ResultStreamReader reader(client.get(), "q");
        // A fatal assertion, since the code below would otherwise read and release an array that
        // was never filled.
        ASSERT_TRUE(reader.next(&array));
        db::arrow::exportSchema(reader.schema(), &exported);
    }
    // The client is destroyed before the memory it points to. The rows are read only after both
    // are gone.
    client.reset();
    memory.reset();
    server->waitUntilDone();
    EXPECT_EQ(rowTexts(exported, array), firstRows);
    array.release(&array);
    exported.release(&exported);
}

}  // namespace
}  // namespace net::proto

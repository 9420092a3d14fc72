// Tests of the query packet loop against a real loopback server: packet sequences and their
// results, every failure (each closing the connection, while an ERROR packet keeps it usable), and
// several queries on one connection; the reconnect at the next query after a failure.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/PlainListener.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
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

std::string packet(uint8_t type, std::string_view payload = {}) {
    return packet(static_cast<MessageTypes>(type), payload);
}

std::string withHead(const std::string& packets) { return test::okHead() + packets + test::lastChunk(); }

// A result of one long column "n".
const std::string schema = packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}}));

std::string rows(std::initializer_list<long> values) {
    std::string payload = bytesOf(static_cast<uint32_t>(values.size()));
    for (long value : values) {
        payload += bytesOf(value);
    }
    return packet(MessageTypes::DATA, payload);
}

const std::string batchEnd = packet(MessageTypes::BATCH_END);

std::string end(float time) { return packet(MessageTypes::END, bytesOf(time)); }

// Column "n" of every batch handed to the callback; an empty list for a batch without columns.
struct BatchRecorder {
    void operator()(const db::Dataframe* df) {
        std::vector<long>& batch = batches.emplace_back();
        if (df->size() > 0) {
            batch = dynamic_cast<const db::ColumnVector<long>&>(*df->getColumnAt(0)).getValues();
        }
    }
    std::vector<std::vector<long>> batches;
};

class KorvelClientQueryTest : public ::testing::Test {
protected:
    // A server that plays `scripts`, one per connection, and a client connected to it.
    void serve(std::vector<ConnectionScript> scripts) {
        server.emplace(std::move(scripts));
        client.emplace("127.0.0.1", server->portText(), &mem, inBufCapacity);
        client->connect();
    }

    QueryOutcome query(BatchRecorder& recorder) {
        return client->sendQuery("MATCH (n) RETURN n", [&](const db::Dataframe* df) { recorder(df); });
    }

    db::LocalMemory mem;
    std::optional<LoopbackServer> server;
    std::optional<KorvelClient> client;
};

ConnectionScript answering(std::vector<std::string> responses) {
    ConnectionScript script;
    for (std::string& response : responses) {
        script.awaitRequest().send(std::move(response));
    }
    return script;
}

TEST_F(KorvelClientQueryTest, PacketSequencesGiveTheirResultsAndLeaveTheConnectionUsable) {
    struct Case {
        const char* what;
        std::string packets;
        uint8_t status;
        std::string message;
        float time;
        std::vector<std::vector<long>> batches;
    };
    const Case cases[] = {
        {"no packets", "", 0, "", 0.0f, {}},
        {"one batch delivered at END", schema + rows({1, 2}) + end(1.5f), 0, "", 1.5f, {{1, 2}}},
        {"two batches, none at END", schema + rows({1, 2}) + batchEnd + rows({3}) + batchEnd + end(0.25f), 0, "",
         0.25f, {{1, 2}, {3}}},
        {"rows after the last BATCH_END are not handed over", schema + rows({1}) + batchEnd + rows({2}) + end(2),
         0, "", 2.0f, {{1}}},
        {"END without any batch", end(3), 0, "", 3.0f, {{}}},
        {"no END, no ERROR", schema + rows({7}) + batchEnd + rows({8}), 0, "", 0.0f, {{7}}},
        {"ERROR with a text", schema + packet(MessageTypes::ERROR, "\2syntax"), 2, "syntax", 0.0f, {}},
        {"ERROR without a text", packet(MessageTypes::ERROR, "\2"), 2, "", 0.0f, {}},
        {"ERROR after a batch", schema + rows({4}) + batchEnd + packet(MessageTypes::ERROR, "\5boom"), 5, "boom",
         0.0f, {{4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve({answering({withHead(c.packets), withHead(schema + rows({9}) + end(4)), withHead("")})});
        BatchRecorder recorder;
        const QueryOutcome result = query(recorder);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.errorMessage, c.message);
        EXPECT_EQ(result.time, c.time);
        EXPECT_EQ(recorder.batches, c.batches);
        EXPECT_TRUE(client->isConnected());

        // The same connection carries the next queries.
        BatchRecorder next;
        EXPECT_EQ(query(next).time, 4.0f);
        EXPECT_EQ(next.batches, (std::vector<std::vector<long>>{{9}}));
        EXPECT_EQ(query(next).status, 0);
        client->disconnect();
        server->waitUntilDone();
        const std::string received = server->received(0);
        size_t requests = 0;
        for (size_t at = received.find("POST /query"); at != std::string::npos;
             at = received.find("POST /query", at + 1)) {
            ++requests;
        }
        EXPECT_EQ(requests, 3u);
    }
}

TEST_F(KorvelClientQueryTest, EveryFailureClosesTheConnection) {
    struct Case {
        const char* what;
        std::string response;
        std::string text;
        size_t callbacks;
        // The server closes the connection after the response instead of waiting.
        bool closes = false;
    };
    const std::string errorPacket = packet(MessageTypes::ERROR, "\2syntax");
    std::string shortHeader = test::packetBytes(MessageTypes::DATA, std::string(10, 'x'));
    shortHeader.resize(test::packetBytes(MessageTypes::DATA, "").size() + 9);
    const Case cases[] = {
        {"END after ERROR", withHead(errorPacket + end(1)), "Unexpected proto packet after END/ERROR", 0},
        {"ERROR after END", withHead(end(1) + errorPacket), "Unexpected proto packet after END/ERROR", 1},
        {"short END", withHead(schema + packet(MessageTypes::END, "abc")), "Invalid END packet payload size", 1},
        {"long END", withHead(packet(MessageTypes::END, "abcde")), "Invalid END packet payload size", 1},
        {"empty ERROR", withHead(packet(MessageTypes::ERROR)), "Invalid ERROR packet payload size", 0},
        {"dataLen 10 in a chunk of 14", withHead(test::chunk(shortHeader)),
         "Proto header dataLen does not match chunk payload size", 0},
        {"packet type 6", withHead(packet(6)), "Invalid message type received", 0},
        {"packet type 255", withHead(packet(255, "x")), "Invalid message type received", 0},
        {"PROTOCOL_ERROR", withHead(packet(MessageTypes::PROTOCOL_ERROR, "bad request")),
         "Protocol error from server: bad request", 0},
        {"HTTP status", "HTTP/1.1 404 Not Found\r\n\r\n" + schema, "Server returned HTTP 404", 0},
        {"size line", withHead("0000000G\r\n" + end(1)), "Invalid character in chunk size line", 0},
        {"missing CR LF", test::okHead() + "00000009\r\n" + test::packetBytes(MessageTypes::END, bytesOf(1.0f)) + "XX" +
                              test::lastChunk(),
         "Expected CRLF between chunks", 0},
        {"broken data framing", withHead(schema + packet(MessageTypes::DATA, bytesOf(2u) + bytesOf(1L) + "abc")),
         "Framing error in column 0: value cut by a packet boundary", 0},
        {"batch ended inside a column",
         withHead(schema + packet(MessageTypes::DATA, bytesOf(2u) + bytesOf(1L)) + batchEnd),
         "Batch ended before column 0 was complete", 0},
        {"result ended inside a text",
         withHead(packet(MessageTypes::SCHEMA, test::schemaPayload({{3, 0, "t"}})) +
                  packet(MessageTypes::DATA, bytesOf(1u) + bytesOf(5u) + "abc") + end(1)),
         "Batch ended inside a value whose bytes were still arriving", 0},
        {"second schema", withHead(schema + schema),
         "Unexpected second SCHEMA packet: the result has its columns already", 0},
        {"unsupported column", withHead(packet(MessageTypes::SCHEMA, test::schemaPayload({{9, 0, "x"}}))),
         "Unsupported incoming column type", 0},
        {"server gone between chunks", test::okHead() + schema, "Connection closed mid-response", 0, true},
        {"server gone inside a chunk", test::okHead() + schema + "00000010\r\n\1", "Connection closed mid-chunk", 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rest of the response would be read by the next query if the connection stayed open.
        ConnectionScript failing = answering({c.response});
        if (c.closes) {
            failing.closeAfter(c.response.size());
        }
        serve({std::move(failing), answering({withHead(end(8))})});
        BatchRecorder recorder;
        // A server that closes the connection early fails it; every other case is a broken response.
        if (c.closes) {
            EXPECT_THROW_EXACT(query(recorder), KorvelConnectionException, c.text);
        } else {
            EXPECT_THROW_EXACT(query(recorder), ProtocolException, c.text);
        }
        EXPECT_EQ(recorder.batches.size(), c.callbacks);
        EXPECT_FALSE(client->isConnected());
        client->connect();
        BatchRecorder next;
        EXPECT_EQ(query(next).time, 8.0f);
        client->disconnect();
    }
}

TEST_F(KorvelClientQueryTest, ExceptionsFromTheCallbackCloseTheConnection) {
    serve({answering({withHead(schema + rows({1}) + batchEnd + end(1))}),
           answering({withHead(schema + rows({1}) + batchEnd + end(1))})});
    EXPECT_THROW(client->sendQuery("q", [](const db::Dataframe*) { throw std::runtime_error("callback failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(client->isConnected());
    client->connect();
    EXPECT_THROW(client->sendQuery("q", nullptr), std::bad_function_call);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(KorvelClientQueryTest, ARefusedRequestTextSendsNothingAndKeepsTheConnection) {
    serve({answering({withHead(end(6))})});
    client->setGraphName("bad name");
    BatchRecorder recorder;
    EXPECT_THROW_EXACT(query(recorder), InvalidSettingException,
                       "Invalid graph name: it must not contain blanks, control characters, '&' or '#'");
    EXPECT_TRUE(client->isConnected());
    client->setGraphName("good");
    EXPECT_EQ(query(recorder).time, 6.0f);
}

TEST_F(KorvelClientQueryTest, AQueryWithoutConnectionFailsToSend) {
    KorvelClient unconnected("127.0.0.1", "1", &mem, inBufCapacity);
    EXPECT_THROW_EXACT(unconnected.sendQuery("q", [](const db::Dataframe*) {}), KorvelConnectionException,
                       std::string("Failed to send HTTP request: ") + std::strerror(EBADF));
    EXPECT_FALSE(unconnected.isConnected());
    // There was no connection to come back to.
    EXPECT_FALSE(unconnected.reconnectsAtNextQuery());
}

TEST_F(KorvelClientQueryTest, AfterAFailureTheNextQueryReconnectsByItself) {
    serve({answering({withHead(packet(6))}), answering({withHead(end(2)), withHead(end(3))})});
    BatchRecorder recorder;
    EXPECT_THROW_EXACT(query(recorder), ProtocolException, "Invalid message type received");
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->reconnectsAtNextQuery());
    EXPECT_EQ(query(recorder).time, 2.0f);
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->reconnectsAtNextQuery());
    // The new connection (the server's second script) carries the queries after it.
    EXPECT_EQ(query(recorder).time, 3.0f);
}

TEST_F(KorvelClientQueryTest, AServerRejectionKeepsTheConnectionAndReconnectsNothing) {
    serve({answering({withHead(packet(MessageTypes::ERROR, "no graph")), withHead(end(5))})});
    BatchRecorder recorder;
    EXPECT_EQ(query(recorder).status, 1);
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->reconnectsAtNextQuery());
    EXPECT_EQ(query(recorder).time, 5.0f);
}

TEST_F(KorvelClientQueryTest, DisconnectingAfterAFailureCancelsTheReconnect) {
    serve({answering({withHead(packet(6))})});
    BatchRecorder recorder;
    EXPECT_THROW_EXACT(query(recorder), ProtocolException, "Invalid message type received");
    client->disconnect();
    EXPECT_FALSE(client->reconnectsAtNextQuery());
    EXPECT_THROW_EXACT(query(recorder), KorvelConnectionException,
                       std::string("Failed to send HTTP request: ") + std::strerror(EBADF));
}

TEST_F(KorvelClientQueryTest, AFailedReconnectStaysPendingUntilOneSucceeds) {
    serve({answering({withHead(packet(6))}), answering({withHead(end(7))})});
    BatchRecorder recorder;
    EXPECT_THROW_EXACT(query(recorder), ProtocolException, "Invalid message type received");
    const std::string refusing = test::unusedPort();
    client->setRemotePort(refusing);
    EXPECT_THROW_EXACT(query(recorder), KorvelConnectionException,
                       "Failed to connect to 127.0.0.1:" + refusing + ": " + std::strerror(ECONNREFUSED));
    EXPECT_TRUE(client->reconnectsAtNextQuery());
    client->setRemotePort(server->portText());
    EXPECT_EQ(query(recorder).time, 7.0f);
    EXPECT_FALSE(client->reconnectsAtNextQuery());
}

TEST_F(KorvelClientQueryTest, EmbeddingsStayValidUntilTheNextQuery) {
    std::string floats = bytesOf(1.5f) + bytesOf(-2.0f);
    const std::string embeddingResult = packet(MessageTypes::SCHEMA, test::schemaPayload({{6, 0, "e"}})) +
                                        packet(MessageTypes::DATA, bytesOf(1u) + bytesOf(8u) + floats.substr(0, 3)) +
                                        packet(MessageTypes::DATA, floats.substr(3)) + end(1);
    serve({answering({withHead(embeddingResult), withHead(embeddingResult)})});
    std::span<const float> kept;
    const auto keep = [&](const db::Dataframe* df) {
        kept = dynamic_cast<const db::ColumnVector<std::span<const float>>&>(*df->getColumnAt(0)).getValues().at(0);
    };
    client->sendQuery("q", keep);
    EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), (std::vector<float>{1.5f, -2.0f}));
    client->sendQuery("q", keep);
    EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), (std::vector<float>{1.5f, -2.0f}));
}

}  // namespace
}  // namespace net::proto

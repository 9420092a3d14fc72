// A result read in parts over several clients, each on a thread of its own, from a real loopback
// server: the events of each part in order, the first failure stopping the rest, a cancel, and the
// bound of batches waiting for a slow consumer. Built with ThreadSanitizer as well
// (KORVEL_SANITIZE_THREAD), where a data race between the threads and the consumer fails the run.
#include "errors/KorvelException.h"
#include "errors/QueryException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_client/PartitionedReader.h"
#include "storage/arrow/ArrowExportCounters.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/LocalMemory.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;
using test::packet;
using Kind = PartitionEvent::Kind;

// A response of one long column "n" in `batches` batches of one row each, the row of batch i being i.
std::string numbers(size_t batches) {
    std::string bytes = test::okHead() + packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}}));
    for (size_t i = 0; i < batches; ++i) {
        db::ColumnVector<long> n;
        n.getValues() = {static_cast<long>(i)};
        bytes += packet(MessageTypes::DATA, test::batchStream({&n})) + packet(MessageTypes::BATCH_END);
    }
    return bytes + packet(MessageTypes::END, test::bytesOf(0.25f)) + test::lastChunk();
}

std::string rejected() {
    return test::okHead() + packet(MessageTypes::ERROR, "\5boom") + test::lastChunk();
}

// The clients of a read and the memory they use.
class Clients {
public:
    Clients(size_t count, const std::string& port) {
        for (size_t i = 0; i < count; ++i) {
            _memory.push_back(std::make_unique<db::LocalMemory>());
            _clients.push_back(std::make_unique<KorvelClient>("127.0.0.1", port, _memory.back().get(), 65536));
        }
    }
    std::vector<ReadConnection> connections() const {
        std::vector<ReadConnection> connections;
        for (size_t i = 0; i < _clients.size(); ++i) {
            connections.push_back({_clients[i].get(), _memory[i].get()});
        }
        return connections;
    }
    const KorvelClient& operator[](size_t i) const { return *_clients[i]; }
    size_t size() const { return _clients.size(); }

private:
    std::vector<std::unique_ptr<db::LocalMemory>> _memory;
    std::vector<std::unique_ptr<KorvelClient>> _clients;
};

const std::function<void()> noCheck;

void startAll(PartitionedReader& reader, const Clients& clients) {
    for (const ReadConnection& connection : clients.connections()) {
        reader.start(connection);
    }
}

TEST(PartitionedReader, OneConnectionReadsEveryPartInOrder) {
    ConnectionScript script;
    for (size_t part = 0; part < 3; ++part) {
        script.awaitRequest().send(numbers(part + 1));
    }
    LoopbackServer server({script});
    Clients clients(1, server.portText());
    PartitionedReader reader({"a", "b", "c"}, 4, clients.size());
    startAll(reader, clients);
    std::vector<std::string> seen;
    while (std::optional<PartitionEvent> event = reader.next(noCheck)) {
        const char* kind = event->kind == Kind::Started ? "started" : event->kind == Kind::Batch ? "batch" : "ended";
        seen.push_back(std::string(kind) + " " + std::to_string(event->partition));
        if (event->kind == Kind::Started) {
            EXPECT_EQ(event->schema.format, "+s");
        }
        if (event->kind == Kind::Ended) {
            EXPECT_EQ(event->time, 0.25);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"started 0", "batch 0", "ended 0", "started 1", "batch 1", "batch 1",
                                              "ended 1", "started 2", "batch 2", "batch 2", "batch 2", "ended 2"}));
    EXPECT_FALSE(clients[0].isConnected());
    reader.close();
    server.waitUntilDone();
    EXPECT_NE(server.received(0).find("\r\n\r\nc"), std::string::npos);
}

TEST(PartitionedReader, TheFirstFailureStopsTheReadAndIsThrownWithItsPart) {
    ConnectionScript script;
    script.awaitRequest().send(numbers(1)).awaitRequest().send(rejected());
    LoopbackServer server({script});
    Clients clients(1, server.portText());
    PartitionedReader reader({"a", "b", "never sent"}, 4, clients.size());
    startAll(reader, clients);
    try {
        // The failure is thrown as soon as it is known, before events still queued.
        while (reader.next(noCheck)) {
        }
        FAIL() << "the read did not fail";
    } catch (const QueryException& error) {
        EXPECT_STREQ(error.what(), "EXEC_ERROR: boom");
    }
    EXPECT_EQ(reader.failedPartition(), 1u);
    EXPECT_THROW(reader.next(noCheck), QueryException);
    reader.close();
    server.waitUntilDone();
    EXPECT_EQ(server.received(0).find("never sent"), std::string::npos);
}

TEST(PartitionedReader, CancelEndsPartsThatWaitForTheServer) {
    std::vector<ConnectionScript> scripts(3);
    for (ConnectionScript& script : scripts) {
        script.awaitRequest().stall();
    }
    LoopbackServer server(scripts);
    Clients clients(3, server.portText());
    PartitionedReader reader({"a", "b", "c"}, 4, clients.size());
    startAll(reader, clients);
    // The first connection is served: its part waits for the stalled answer.
    while (server.received(0).empty()) {
        std::this_thread::yield();
    }
    std::thread canceller([&reader] { reader.cancel(); });
    EXPECT_THROW(reader.next(noCheck), QueryCancelledException);
    canceller.join();
    EXPECT_EQ(reader.failedPartition(), std::nullopt);
    reader.close();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(clients[i].isConnected());
    }
    // Not waited for: the threads that the cancel stopped before they connected leave their
    // scripts unserved, and the server's destruction ends them.
}

TEST(PartitionedReader, AnInterruptCheckThatThrowsEndsTheWaitAndTheReadGoesOn) {
    ConnectionScript script;
    script.awaitRequest().stall().send(numbers(1));
    LoopbackServer server({script});
    Clients clients(1, server.portText());
    PartitionedReader reader({"a"}, 4, clients.size());
    startAll(reader, clients);
    struct Interrupted {};
    EXPECT_THROW(reader.next([] { throw Interrupted(); }), Interrupted);
    server.release();
    std::vector<Kind> kinds;
    while (std::optional<PartitionEvent> event = reader.next(noCheck)) {
        kinds.push_back(event->kind);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Started, Kind::Batch, Kind::Ended}));
    reader.close();
    server.waitUntilDone();
}

TEST(PartitionedReader, StartsReadingWithTheFirstConnectionAndRefusesOneTooMany) {
    ConnectionScript script;
    script.awaitRequest().send(numbers(1)).awaitRequest().send(numbers(2));
    LoopbackServer server({script});
    Clients clients(2, server.portText());
    PartitionedReader reader({"a", "b"}, 4, 2);
    reader.start(clients.connections()[0]);
    size_t batches = 0;
    for (size_t ended = 0; ended < 2;) {
        const std::optional<PartitionEvent> event = reader.next(noCheck);
        ASSERT_TRUE(event.has_value());
        batches += event->kind == Kind::Batch ? 1 : 0;
        ended += event->kind == Kind::Ended ? 1 : 0;
    }
    EXPECT_EQ(batches, 3u);
    reader.start(clients.connections()[1]);  // finds every part taken
    EXPECT_EQ(reader.next(noCheck), std::nullopt);
    EXPECT_THROW(reader.start(clients.connections()[1]), KorvelException);
    reader.close();
    server.waitUntilDone();
}

TEST(PartitionedReader, ClosingEndsAReadWhoseConnectionsWereNotAllStarted) {
    ConnectionScript script;
    script.awaitRequest().stall();
    LoopbackServer server({script});
    Clients clients(1, server.portText());
    PartitionedReader reader({"a", "b"}, 4, 3);
    reader.start(clients.connections()[0]);
    reader.close();
    EXPECT_EQ(reader.next(noCheck), std::nullopt);
    EXPECT_FALSE(clients[0].isConnected());
}

TEST(PartitionedReader, ASlowConsumerHoldsTheThreadsAtTheQueueBound) {
    constexpr size_t batches = 50;
    constexpr size_t queued = 3;
    constexpr int64_t nodesPerBatch = 2;  // the struct array and its column
    ConnectionScript script;
    script.awaitRequest().send(numbers(batches)).awaitRequest().send(numbers(batches));
    LoopbackServer server({script});
    Clients clients(1, server.portText());
    const int64_t before = db::arrow::liveArrowArrayNodes();
    // Queued batches, and one exported by the connection's thread while it waits for room; once the
    // consumer holds a batch too, the thread may export one more.
    const int64_t filled = (queued + 1) * nodesPerBatch;
    const int64_t bound = filled + nodesPerBatch;
    size_t taken = 0;
    {
        PartitionedReader reader({"a", "b"}, queued, clients.size());
        startAll(reader, clients);
        while (db::arrow::liveArrowArrayNodes() - before < filled) {
            std::this_thread::yield();
        }
        EXPECT_EQ(db::arrow::liveArrowArrayNodes() - before, filled);
        while (std::optional<PartitionEvent> event = reader.next(noCheck)) {
            EXPECT_LE(db::arrow::liveArrowArrayNodes() - before, bound);
            taken += event->kind == Kind::Batch ? 1 : 0;
        }
    }
    EXPECT_EQ(taken, 2 * batches);
    EXPECT_EQ(db::arrow::liveArrowArrayNodes(), before);
    server.waitUntilDone();
}

}  // namespace
}  // namespace net::proto

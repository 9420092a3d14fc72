// Tests of column reuse: pools hand released columns out again with their values freed, and a client
// that runs many queries (the way the Python query call gathers them) takes no new columns after
// its first one.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/HeapAllocationCounter.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace db;
using net::proto::KorvelClient;
using net::proto::MessageTypes;
using net::proto::test::ConnectionScript;
using net::proto::test::LoopbackServer;

constexpr const char* kPoolSource = "storage/columns/MemoryPool.h";

TEST(ColumnReuse, AReleasedColumnIsHandedOutAgainWithItsValuesFreed) {
    MemoryPool<ColumnVector<std::string>> pool;
    ColumnVector<std::string>* first = pool.alloc();
    first->getValues().assign(1000, std::string(100, 'x'));
    ColumnVector<std::string>* second = pool.alloc();

    pool.release(first);
    EXPECT_EQ(pool.releasedCount(), 1u);
    EXPECT_EQ(first->getValues().capacity(), 0u);
    EXPECT_EQ(pool.alloc(), first);
    EXPECT_EQ(pool.releasedCount(), 0u);
    EXPECT_EQ(pool.constructedCount(), 2u);
    EXPECT_NE(pool.alloc(), second);
    EXPECT_EQ(pool.constructedCount(), 3u);
}

TEST(ColumnReuse, AReleasedConstantIsEmptyAgain) {
    LocalMemory memory;
    auto* constant = memory.pool<ColumnConst<std::string>>().alloc();
    constant->set(std::string(64, 'k'));
    auto* null = memory.pool<ColumnConst<PropertyNull>>().alloc();
    memory.release(constant);
    memory.release(null);
    EXPECT_TRUE(constant->isEmpty());
    EXPECT_TRUE(constant->getValue().empty());
    EXPECT_FALSE(null->isEmpty());
}

TEST(ColumnReuse, ReleasingTwiceOrAnotherPoolsColumnFailsAnAssertion) {
    LocalMemory memory;
    auto* column = memory.pool<ColumnVector<long>>().alloc();
    memory.release(column);
    EXPECT_ASSERTION(memory.release(column),
                     "entry->releasedObject == nullptr", kPoolSource,
                     "MemoryPool::release: the object was released already");
    ColumnVector<long> stranger;
    EXPECT_ASSERTION(memory.release(&stranger), "entry != nullptr", kPoolSource,
                     "MemoryPool::release: the object was not handed out by this pool");
    EXPECT_EQ(memory.pool<ColumnVector<long>>().releasedCount(), 1u);
}

// A response of two batches with a long, a text, a nullable long and a constant text column; with
// `failing`, the server reports a protocol error after the first batch's data instead.
std::string twoBatchResponse(size_t rows, bool failing = false) {
    LocalMemory source;
    auto* numbers = source.pool<ColumnVector<long>>().alloc();
    auto* texts = source.pool<ColumnVector<std::string>>().alloc();
    auto* nullable = source.pool<ColumnVector<std::optional<long>>>().alloc();
    auto* constant = source.pool<ColumnConst<std::string>>().alloc();
    constant->set("constant text");
    for (size_t row = 0; row < rows; ++row) {
        numbers->getValues().push_back(static_cast<long>(row));
        texts->getValues().push_back(std::string(20 + row % 30, static_cast<char>('a' + row % 26)));
        nullable->getValues().push_back(row % 3 == 0 ? std::nullopt : std::optional<long>(row));
    }
    const std::string batch = net::proto::test::batchStream({numbers, texts, nullable, constant});
    const std::string schema =
        net::proto::test::schemaPayload({{1, 0, "n"}, {3, 0, "s"}, {1, 1, "o"}, {3, 2, "k"}});
    const auto packet = [](MessageTypes type, std::string_view payload) {
        return net::proto::test::chunk(net::proto::test::packetBytes(type, payload));
    };
    const float time = 1.0f;
    if (failing) {
        return net::proto::test::okHead() + packet(MessageTypes::SCHEMA, schema) + packet(MessageTypes::DATA, batch) +
               packet(MessageTypes::PROTOCOL_ERROR, "broken") + net::proto::test::lastChunk();
    }
    return net::proto::test::okHead() + packet(MessageTypes::SCHEMA, schema) + packet(MessageTypes::DATA, batch) +
           packet(MessageTypes::BATCH_END, "") + packet(MessageTypes::DATA, batch) +
           packet(MessageTypes::BATCH_END, "") +
           packet(MessageTypes::END, std::string_view(reinterpret_cast<const char*>(&time), sizeof(time))) +
           net::proto::test::lastChunk();
}

// One query gathered as the Python query call does; returns the rows of the result's first column.
size_t gatheredQuery(KorvelClient& client) {
    const std::unique_ptr<net::proto::AssembledResult> result = client.query("MATCH (n) RETURN n");
    return result->dataframe()->getColumnAt(0)->size();
}

// A one-batch response whose result has `width` unnamed LONG columns of one row each.
std::string wideResponse(size_t width) {
    LocalMemory source;
    std::vector<const Column*> columns;
    for (size_t i = 0; i < width; ++i) {
        auto* column = source.pool<ColumnVector<long>>().alloc();
        column->getValues().push_back(static_cast<long>(i));
        columns.push_back(column);
    }
    const std::vector<net::proto::test::SchemaEntry> schema(width, {1, 0, ""});
    const auto packet = [](MessageTypes type, std::string_view payload) {
        return net::proto::test::chunk(net::proto::test::packetBytes(type, payload));
    };
    const float time = 1.0f;
    return net::proto::test::okHead() + packet(MessageTypes::SCHEMA, net::proto::test::schemaPayload(schema)) +
           packet(MessageTypes::DATA, net::proto::test::batchStream(columns)) +
           packet(MessageTypes::END, std::string_view(reinterpret_cast<const char*>(&time), sizeof(time))) +
           net::proto::test::lastChunk();
}

struct HeapUse {
    size_t allocations;
    size_t bytes;
};

// What one query of a `width`-column result allocates on a fresh local memory, where every column
// object is new, gathered as the Python query call does and its columns released at the end.
HeapUse wideQueryHeapUse(size_t width) {
    ConnectionScript script;
    script.awaitRequest().send(wideResponse(width));
    LoopbackServer server({script});
    auto memory = std::make_unique<LocalMemory>();
    KorvelClient client("127.0.0.1", server.portText(), memory.get(), 65536);
    client.connect();
    const test::HeapAllocationCounter counter;
    EXPECT_EQ(gatheredQuery(client), 1u);
    EXPECT_EQ(memory->constructedColumnCount(), 2 * width);
    EXPECT_EQ(memory->pool<ColumnVector<long>>().releasedCount(), 2 * width);
    return {counter.allocations(), counter.bytes()};
}

TEST(ColumnReuse, TheHeapUseOfAQueryGrowsLinearlyWithItsColumns) {
    // Twice the columns cost twice the allocations and bytes where the cost per column is
    // constant, four times where it grows with the columns before it.
    const HeapUse narrow = wideQueryHeapUse(2000);
    const HeapUse wide = wideQueryHeapUse(4000);
    EXPECT_LT(wide.allocations, 3 * narrow.allocations);
    EXPECT_LT(wide.bytes, 3 * narrow.bytes);
}

TEST(ColumnReuse, ManyQueriesTakeNoNewColumnsAfterTheFirst) {
    constexpr size_t queries = 40;
    constexpr size_t rows = 500;
    ConnectionScript script;
    for (size_t i = 0; i < queries; ++i) {
        script.awaitRequest().send(twoBatchResponse(rows));
    }
    // A failing query must give its columns back too.
    script.awaitRequest().send(twoBatchResponse(rows, true));
    LoopbackServer server({script});
    LocalMemory memory;
    KorvelClient client("127.0.0.1", server.portText(), &memory, 65536);
    client.connect();

    ASSERT_EQ(gatheredQuery(client), 2 * rows);
    const size_t columnsAfterFirst = memory.constructedColumnCount();
    // Four batch columns and four result columns.
    EXPECT_EQ(columnsAfterFirst, 8u);
    for (size_t i = 1; i < queries; ++i) {
        ASSERT_EQ(gatheredQuery(client), 2 * rows);
    }
    EXPECT_THROW_MSG(gatheredQuery(client), KorvelException, "Protocol error from server: broken");
    EXPECT_EQ(memory.constructedColumnCount(), columnsAfterFirst);
    EXPECT_EQ(memory.pool<ColumnVector<std::string>>().releasedCount(), 2u);
    EXPECT_EQ(memory.pool<ColumnVector<std::optional<long>>>().releasedCount(), 2u);
}

}  // namespace

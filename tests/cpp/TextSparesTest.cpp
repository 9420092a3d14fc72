// Tests of the text spares: buffers of released texts hold the texts of later results, which keep
// their values, also across longer texts, failing queries and texts cut by packet boundaries.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/TextSpares.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using db::TextSpares;
using net::proto::KorvelClient;
using net::proto::MessageTypes;
using net::proto::test::ConnectionScript;
using net::proto::test::LoopbackServer;

// A text of `length` bytes that tells its query and row apart from every other.
std::string textOf(size_t query, size_t row, size_t length) {
    std::string text = fmt::format("{}/{}:", query, row);
    text.resize(length, static_cast<char>('a' + (query + row) % 26));
    return text;
}

std::vector<std::string> textsOf(size_t query, const std::vector<size_t>& lengths) {
    std::vector<std::string> texts;
    for (size_t row = 0; row < lengths.size(); ++row) {
        texts.push_back(textOf(query, row, lengths[row]));
    }
    return texts;
}

std::vector<std::string> appended(TextSpares& spares, const std::vector<std::string>& texts) {
    std::vector<std::string> column;
    for (const std::string& text : texts) {
        spares.append(column, text.data(), text.size());
    }
    return column;
}

TEST(TextSpares, InlineCapacityIsTheStandardLibrarysOwn) {
    // Texts this short never own storage, so they are never kept.
    EXPECT_EQ(std::string().capacity(), TextSpares::inlineCapacity);
}

TEST(TextSpares, SparesStayWithinTheRecyclersCapAndFreeGivesTheirClaimBack) {
    db::StorageRecycler recycler;
    recycler.setCapBytes(2 * TextSpares::claimChunkBytes);
    TextSpares spares(&recycler);
    // Three times as many 31-byte buffers as the cap holds.
    const size_t count = 3 * recycler.capBytes() / 31;
    std::vector<std::string> column = appended(spares, textsOf(1, std::vector<size_t>(count, 20)));
    spares.giveBack(column);
    EXPECT_GT(spares.heldBytes(), 0u);
    EXPECT_LE(spares.heldBytes(), recycler.capBytes());
    EXPECT_LE(recycler.keptBytes(), recycler.capBytes());
    EXPECT_GE(recycler.keptBytes(), spares.heldBytes());

    // Taking spares back and giving them back keeps the account.
    std::vector<std::string> again = appended(spares, textsOf(2, std::vector<size_t>(100, 20)));
    ASSERT_EQ(again, textsOf(2, std::vector<size_t>(100, 20)));
    spares.giveBack(again);
    EXPECT_LE(recycler.keptBytes(), recycler.capBytes());

    spares.free();
    EXPECT_EQ(spares.heldBytes(), 0u);
    EXPECT_EQ(spares.spareCount(), 0u);
    EXPECT_EQ(recycler.keptBytes(), 0u);
}

TEST(TextSpares, TextsGetTheSmallestCapacityThatHoldsThemAndOnlyThoseAreKept) {
    struct Case {
        size_t length;
        size_t capacity;
    };
    // Up to 15 bytes the text stays in the string object (capacity 15).
    const std::vector<Case> cases = {{0, 15},    {15, 15},   {16, 31},   {31, 31},   {32, 63},    {63, 63},
                                     {64, 127},  {128, 255}, {255, 255}, {256, 256}, {1000, 1000}};
    std::vector<size_t> lengths;
    for (const Case& c : cases) {
        lengths.push_back(c.length);
    }
    TextSpares spares;
    std::vector<std::string> column = appended(spares, textsOf(1, lengths));
    ASSERT_EQ(column, textsOf(1, lengths));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].length);
        EXPECT_EQ(column[i].capacity(), cases[i].capacity);
    }

    const std::string foreign = std::string(100, 'f');  // capacity 100: not one of the four
    column.push_back(foreign);
    spares.giveBack(column);
    EXPECT_TRUE(column.empty());
    EXPECT_EQ(spares.spareCount(), 7u);
}

TEST(TextSpares, LaterTextsTakeTheSparesInTheOrderTheyWereGivenBack) {
    TextSpares spares;
    const std::vector<size_t> lengths = {20, 40, 25, 90, 30, 5};
    std::vector<std::string> first = appended(spares, textsOf(1, lengths));
    std::vector<const char*> buffers;
    for (const std::string& text : first) {
        buffers.push_back(text.data());
    }
    spares.giveBack(first);
    ASSERT_EQ(spares.spareCount(), 5u);

    // Rows of the same capacity take the buffers of that capacity front to back.
    const std::vector<size_t> later = {31, 16, 63, 100, 17, 2};
    const std::vector<std::string> column = appended(spares, textsOf(2, later));
    EXPECT_EQ(column, textsOf(2, later));
    EXPECT_EQ(column[0].data(), buffers[0]);
    EXPECT_EQ(column[1].data(), buffers[2]);
    EXPECT_EQ(column[2].data(), buffers[1]);
    EXPECT_EQ(column[3].data(), buffers[3]);
    EXPECT_EQ(column[4].data(), buffers[4]);
    EXPECT_EQ(spares.spareCount(), 0u);

    // With no spare left, a text gets a new buffer.
    std::vector<std::string> more = appended(spares, {std::string(20, 'n')});
    EXPECT_EQ(more, std::vector<std::string>{std::string(20, 'n')});
}

TEST(TextSpares, TextsKeptWhileSparesAreTakenWaitForTheNextGiveBack) {
    TextSpares spares;
    std::vector<std::string> first = appended(spares, textsOf(1, {20, 21, 22}));
    spares.giveBack(first);
    std::vector<std::string> second = appended(spares, textsOf(2, {23, 24}));
    ASSERT_EQ(spares.spareCount(), 1u);

    spares.keep(second[1]);
    EXPECT_TRUE(second[1].empty());
    EXPECT_EQ(spares.spareCount(), 2u);
    std::string inlineText = "short";
    spares.keep(inlineText);
    EXPECT_EQ(inlineText, "short");
    // The one spare not taken yet serves the first text; the kept one is not handed out before
    // the next giveBack, so the others get new buffers.
    std::vector<std::string> third = appended(spares, textsOf(3, {25, 26, 27}));
    EXPECT_EQ(third, textsOf(3, {25, 26, 27}));
    EXPECT_EQ(second[0], textOf(2, 0, 23));
    EXPECT_EQ(spares.spareCount(), 1u);

    spares.giveBack(second);
    spares.giveBack(third);
    EXPECT_EQ(spares.spareCount(), 5u);
    const std::vector<std::string> fourth = appended(spares, textsOf(4, {16, 17, 18, 19, 28}));
    EXPECT_EQ(fourth, textsOf(4, {16, 17, 18, 19, 28}));
    EXPECT_EQ(spares.spareCount(), 0u);
}

TEST(TextSpares, TheLargestReleasedStorageServesTheNextEmptyColumn) {
    TextSpares spares;
    std::vector<std::string> large(1000, "x");
    const std::string* largeStorage = large.data();
    spares.giveBack(large);
    std::vector<std::string> small(10, "y");
    spares.giveBack(small);

    std::vector<std::string> fresh;
    spares.takeStorage(fresh);
    EXPECT_EQ(fresh.data(), largeStorage);
    EXPECT_TRUE(fresh.empty());
    EXPECT_EQ(fresh.capacity(), 1000u);
    // A column that holds texts keeps its own storage.
    std::vector<std::string> started = {"z"};
    spares.giveBack(fresh);
    spares.takeStorage(started);
    EXPECT_EQ(started, std::vector<std::string>{"z"});
}

// A response of one text column in one batch (the row count, then each text's length and bytes),
// its stream cut into DATA packets of about `packetBytes` bytes, each cut in the middle of a text;
// with `failing`, a protocol error follows the data instead of the batch end.
std::string textResponse(const std::vector<std::string>& texts, size_t packetBytes, bool failing = false) {
    db::LocalMemory source;
    auto* column = source.pool<db::ColumnVector<std::string>>().alloc();
    column->getValues() = texts;
    const std::string stream = net::proto::test::batchStream({column});
    const auto packet = [](MessageTypes type, std::string_view payload) {
        return net::proto::test::chunk(net::proto::test::packetBytes(type, payload));
    };
    std::string response = net::proto::test::okHead() +
                           packet(MessageTypes::SCHEMA, net::proto::test::schemaPayload({{3, 0, "s"}}));
    size_t packetStart = 0;
    size_t textStart = 4;
    for (const std::string& text : texts) {
        textStart += 4;
        const size_t cut = textStart + text.size() / 2;
        if (cut - packetStart >= packetBytes && text.size() >= 2) {
            response += packet(MessageTypes::DATA, std::string_view(stream).substr(packetStart, cut - packetStart));
            packetStart = cut;
        }
        textStart += text.size();
    }
    EXPECT_EQ(textStart, stream.size());
    response += packet(MessageTypes::DATA, std::string_view(stream).substr(packetStart));
    if (failing) {
        return response + packet(MessageTypes::PROTOCOL_ERROR, "broken") + net::proto::test::lastChunk();
    }
    const float time = 1.0f;
    return response + packet(MessageTypes::BATCH_END, "") +
           packet(MessageTypes::END, std::string_view(reinterpret_cast<const char*>(&time), sizeof(time))) +
           net::proto::test::lastChunk();
}

// One query gathered as the Python query call does; returns the texts of the result.
std::vector<std::string> gatheredTexts(KorvelClient& client) {
    const std::unique_ptr<net::proto::AssembledResult> result = client.query("MATCH (n) RETURN n.s");
    return dynamic_cast<db::ColumnVector<std::string>*>(result->dataframe()->getColumnAt(0))->getValues();
}

TEST(TextSpares, QueriesReusingBuffersKeepTheirValues) {
    std::vector<size_t> shortLengths;
    std::vector<size_t> longLengths;
    for (size_t row = 0; row < 400; ++row) {
        shortLengths.push_back(4 + row % 45);
        longLengths.push_back(40 + row * 7 % 300);
    }
    const std::vector<std::string> first = textsOf(1, shortLengths);
    const std::vector<std::string> failing = textsOf(2, longLengths);
    const std::vector<std::string> longer = textsOf(3, longLengths);
    const std::vector<std::string> again = textsOf(4, shortLengths);
    // The failing query ends its connection; the client connects again for the next ones.
    ConnectionScript script;
    script.awaitRequest().send(textResponse(first, 60000));
    script.awaitRequest().send(textResponse(failing, 997, true));
    ConnectionScript reconnected;
    reconnected.awaitRequest().send(textResponse(longer, 1024));
    reconnected.awaitRequest().send(textResponse(again, 333));
    reconnected.awaitRequest().send(textResponse(again, 60000));
    reconnected.awaitRequest().send(textResponse(again, 60000));
    LoopbackServer server({script, reconnected});
    db::LocalMemory memory;
    KorvelClient client("127.0.0.1", server.portText(), &memory, 65536);
    client.connect();

    EXPECT_EQ(gatheredTexts(client), first);
    EXPECT_THROW_MSG(gatheredTexts(client), KorvelException, "Protocol error from server: broken");
    client.connect();
    EXPECT_EQ(gatheredTexts(client), longer);
    EXPECT_EQ(gatheredTexts(client), again);
    EXPECT_EQ(gatheredTexts(client), again);
    const size_t sparesAfterAgain = memory.textSpares().spareCount();
    EXPECT_GT(sparesAfterAgain, 0u);
    // The same texts once more: the buffers kept serve them all, none is added.
    EXPECT_EQ(gatheredTexts(client), again);
    EXPECT_EQ(memory.textSpares().spareCount(), sparesAfterAgain);
}

}  // namespace

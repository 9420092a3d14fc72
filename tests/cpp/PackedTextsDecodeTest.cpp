// Texts decoded as packed rows for Arrow: the same rows as texts decoded into their columns, whole
// and at every packet size, across batches, and the same failures with the same texts.
#include "storage/arrow/PackedTexts.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/DecodeRig.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace net::proto::test {
namespace {

using db::arrow::PackedTexts;
using OptText = std::optional<std::string>;

// Row i of a sample text column: lengths 0 to 29, every 11th text long enough to span packets,
// every third row of a nullable column null.
OptText sample(size_t i, bool nullable) {
    // The null test comes first, so row 4, which would have 94 characters, is null in a nullable
    // column; row 15 with 105 is a long text in both kinds.
    if (nullable && i % 3 == 1) {
        return std::nullopt;
    }
    return std::string(i % 30 + (i % 11 == 4 ? 90 : 0), static_cast<char>('a' + i % 26));
}

// Turns packed rows back into optionals, so that one expected list serves plain and nullable
// columns. An empty validity vector means that no row is null.
std::vector<OptText> rowsOf(const PackedTexts& texts) {
    std::vector<OptText> rows;
    for (size_t i = 0; i < texts.rowCount(); ++i) {
        // Each validity word covers 64 rows, lowest bit first: row 66 is bit 2 of word 1. The
        // shift binds tighter than the &.
        const bool present = texts.validity.empty() || (texts.validity[i / 64] >> (i % 64) & 1) != 0;
        if (!present) {
            EXPECT_EQ(texts.offsets[i], texts.offsets[i + 1]) << "a null row holds bytes";
            rows.emplace_back();
            continue;
        }
        // Row i owns the bytes from its offset up to the next one, so equal offsets on a present
        // row give an empty text, not a null.
        rows.emplace_back(std::string(texts.bytes.data() + texts.offsets[i], texts.offsets[i + 1] - texts.offsets[i]));
    }
    return rows;
}

// A batch of a long column, the text column under test and a constant text: its source columns
// and its expected text rows.
struct TextBatch {
    // Fills only the one of the two text columns that nullable selects. The list built at the end
    // points at members of this object, so a copy would still point into the original; the tests
    // build each batch in place.
    TextBatch(bool nullable, size_t first, size_t rows) {
        before.getValues() = {1, 2};
        after.set("tail");
        // The two columns have different classes, and the cast gives the conditional a common
        // pointer type.
        auto* column = nullable ? static_cast<db::Column*>(&nullableTexts) : &texts;
        for (size_t i = first; i < first + rows; ++i) {
            expected.push_back(sample(i, nullable));
            if (nullable) {
                nullableTexts.getValues().push_back(expected.back());
            } else {
                texts.getValues().push_back(*expected.back());
            }
        }
        columns = {&before, column, &after};
    }

    db::ColumnVector<long> before;
    db::ColumnVector<std::string> texts;
    db::ColumnVector<OptText> nullableTexts;
    db::ColumnConst<std::string> after;
    std::vector<const db::Column*> columns;
    std::vector<OptText> expected;
};

TEST(PackedTextsDecode, RowsEqualTheSentTextsWholeAndAtEveryPacketSize) {
    db::LocalMemory mem;
    for (const bool nullable : {false, true}) {
        SCOPED_TRACE(nullable ? "nullable" : "plain");
        // Two bitmap words and long texts in the first batch, one short row in the second.
        const TextBatch first(nullable, 0, 70);
        const TextBatch second(nullable, 100, 1);
        // The bool serves as the kind code: 0 for plain and 1 for nullable texts.
        const std::string schema = schemaPayload({{1, 0, "n"}, {3, uint8_t{nullable}, "t"}, {3, 2, "c"}});
        const EncodedBatch whole = encodeBatch(first.columns, DecodeRig::inBufCapacity);
        // The lower bound leaves room for the largest item that stays whole, and the upper one
        // holds the first batch in a single packet. The sweep ends at the first failure, as larger
        // sizes would mostly repeat it.
        for (size_t capacity = whole.largestWholeItem + 1; capacity <= whole.streamSize + 1 && !::testing::Test::HasFailure();
             ++capacity) {
            SCOPED_TRACE(::testing::Message() << "packets of at most " << capacity << " bytes");
            DecodeRig rig(mem);
            std::vector<PackedTexts> packed;
            // Requested before the schema, after which the vector holds an entry for each column,
            // packed or not.
            rig.decoder.packTexts(&packed);
            rig.schema(schema);
            ASSERT_EQ(packed.size(), 3u);
            for (const TextBatch* batch : {&first, &second}) {
                for (const std::string& payload : encodeBatch(batch->columns, capacity).payloads) {
                    rig.data(payload);
                }
                EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));
                // For the second batch this is row 100 alone: ten times the letter w when plain,
                // null when nullable.
                EXPECT_EQ(rowsOf(packed[1]), batch->expected);
                EXPECT_EQ(rig.df.getColumnAt(1)->size(), 0u) << "the column itself stays empty";
                EXPECT_EQ(rig.column<db::ColumnVector<long>>(0).getValues(), (std::vector<long>{1, 2}));
                EXPECT_EQ(rig.column<db::ColumnConst<std::string>>(2).getValue(), "tail");
                // The constant has the same type code as the packed column, but its kind keeps it
                // out of the packing.
                EXPECT_TRUE(packed[0].offsets.empty() && packed[2].offsets.empty()) << "only text vectors are packed";
                rig.endBatch();
                // The test empties the packed rows itself, so that the next comparison sees the
                // second batch only.
                packed[1].clear();
            }
        }
    }
}

// Runs each broken stream through both ways of decoding and compares the two messages with each
// other, not with a fixed text for each case.
TEST(PackedTextsDecode, FailuresAreThoseOfTextsInTheirColumns) {
    using namespace std::string_literals;
    const auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    struct Case {
        const char* what;
        uint8_t kind;
        std::vector<std::string> packets;
    };
    // The packets break off inside a 4-byte number. "row count" sends 2 bytes of it; "length of a
    // present text" marks both rows present with the byte 3, sends an empty first text and then
    // one byte of the second length.
    const Case cases[] = {
        {"row count", 0, {"\3\0"s}},
        {"text length", 0, {le32(2) + le32(1) + "x" + "\1\0"s}},
        {"text length after a resumed text", 0, {le32(2) + le32(3) + "x", "yz\1"s}},
        {"slot of an absent text", 1, {le32(1) + std::string(8, '\0') + "\0\0"s}},
        {"length of a present text", 1, {le32(2) + "\3" + std::string(7, '\0') + le32(0) + "\0"s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string columnText;
        std::string packedText;
        for (const bool pack : {false, true}) {
            db::LocalMemory mem;
            DecodeRig rig(mem);
            std::vector<PackedTexts> packed;
            if (pack) {
                rig.decoder.packTexts(&packed);
            }
            rig.schema(schemaPayload({{3, c.kind, "t"}}));
            try {
                for (const std::string& payload : c.packets) {
                    rig.data(payload);
                }
                // Reached only when each packet was accepted. Without this, a stream that neither
                // way refuses would leave two empty texts that compare equal.
                ADD_FAILURE() << "no exception";
            } catch (const KorvelException& error) {
                (pack ? packedText : columnText) = error.what();
            }
        }
        EXPECT_EQ(packedText, columnText);
        // Equal messages are not enough: this also requires the failure to be a framing error that
        // names column 0.
        EXPECT_TRUE(packedText.starts_with("Framing error in column 0: ")) << packedText;
    }
}

TEST(PackedTextsDecode, ABatchEndedInsideATextIsRefusedAsForColumns) {
    db::LocalMemory mem;
    DecodeRig rig(mem);
    std::vector<PackedTexts> packed;
    rig.decoder.packTexts(&packed);
    rig.schema(schemaPayload({{3, 0, "t"}}));
    // The row count 1 and the text length 10, followed by only 3 of the 10 bytes.
    const uint32_t header[2] = {1, 10};
    rig.data(std::string(reinterpret_cast<const char*>(header), sizeof(header)) + "abc");
    EXPECT_THROW_MSG(rig.decoder.checkBatchComplete(rig.schemas), KorvelException,
                     "Batch ended inside a value whose bytes were still arriving");
    // The check that threw left the unfinished text in place, so these 7 bytes complete the same
    // row.
    rig.data("defghij");
    EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));
    EXPECT_EQ(rowsOf(packed[0]), (std::vector<OptText>{"abcdefghij"}));
}

}  // namespace
}  // namespace net::proto::test

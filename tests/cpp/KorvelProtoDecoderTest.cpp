// Tests of the decoder on hand-written bytes: schema decoding and its refusals, the wire layouts of
// the data encodings, runs resumed in later packets, broken framing, and memory that follows the
// bytes received rather than the counts announced.
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "storage/dataframe/NamedColumn.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/DecodeRig.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/ResponseBytes.h"
#include "tests/cpp/WireCases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace net::proto::test {
namespace {

using namespace std::string_literals;

// Source path the decoder's assertions are expected to report; it has to follow the decoder if
// that file moves.
constexpr char decoderSource[] = "net/korvel_proto_common/KorvelProtoDecoder.cpp";
constexpr char readPastEnd[] = "KorvelProtoInBuf: read past end of received data";
// Unlike the "Framing error" texts, this message carries no column number, so the cases that use
// it cannot tell which column was cut.
constexpr char entryCut[] = "Entity List Entry can't be broken up across packet/buffer boundaries";

// The parameter type fixes the width on the wire: le32(2) turns an int literal into four bytes and
// le64(2) into eight, where bytesOf alone would take the width of whatever type it is given.
std::string le32(uint32_t value) { return bytesOf(value); }
std::string le64(uint64_t value) { return bytesOf(value); }

// Fixture with one ready decoder rig. A rig takes a single schema, so tests that need a second
// layout build another DecodeRig on the same memory. `mem` is declared before `rig` because the
// rig is constructed from it and must be destroyed first.
class KorvelProtoDecoderTest : public ::testing::Test {
protected:
    // A rig whose schema holds one column per entry, named c0, c1, ...
    DecodeRig& rigWith(const std::vector<std::pair<uint32_t, uint8_t>>& columns) {
        // The name is built before the entry is pushed, so numbering starts at 0: {{3, 0}, {1, 2}}
        // gives c0 of type 3, kind 0, and c1 of type 1, kind 2.
        std::vector<SchemaEntry> entries;
        for (auto [type, kind] : columns) {
            entries.push_back({type, kind, "c" + std::to_string(entries.size())});
        }
        rig.schema(schemaPayload(entries));
        return rig;
    }

    db::LocalMemory mem;
    DecodeRig rig{mem};
};

// ---- schema ----

TEST_F(KorvelProtoDecoderTest, SchemaCreatesNamedColumnsWithConsecutiveTags) {
    // Layout: a four-byte column count, then for each column a four-byte name length, a four-byte
    // type, a one-byte kind and the name. Here that reads as two columns: "a" (type 1, kind 0) and
    // "name" (type 3, kind 2). Bytes after the last announced entry are tolerated.
    rig.schema(le32(2) + le32(1) + le32(1) + '\0' + "a" + le32(4) + le32(3) + '\2' + "name" + "trailing bytes");
    ASSERT_EQ(rig.df.size(), 2u);
    ASSERT_EQ(rig.schemas.size(), 2u);
    const db::NamedColumn* first = rig.df.columns()[0];
    const db::NamedColumn* second = rig.df.columns()[1];
    EXPECT_EQ(first->getTag(), 0u);
    EXPECT_EQ(first->getName(), "a");
    EXPECT_EQ(second->getTag(), 1u);
    EXPECT_EQ(second->getName(), "name");
    // A schema creates columns without values. The constant also reports size 0 until its value
    // arrives in a DATA packet.
    EXPECT_EQ(rig.column<db::ColumnVector<long>>(0).size(), 0u);
    EXPECT_EQ(rig.column<db::ColumnConst<std::string>>(1).size(), 0u);
    EXPECT_EQ(rig.schemas[1].header.nameLen, 4u);
    EXPECT_EQ(rig.schemas[1].header.type, 3u);
    EXPECT_EQ(rig.schemas[1].header.kind, 2u);
    // The name is a view of the schema entry's string.
    EXPECT_EQ(second->getName().data(), rig.schemas[1].name.data());
}

TEST_F(KorvelProtoDecoderTest, SchemaEdgeCases) {
    // A count of zero is a legal schema and leaves both the dataframe and the schema vector empty.
    rig.schema(le32(0));
    EXPECT_TRUE(rig.schemas.empty());
    EXPECT_EQ(rig.df.size(), 0u);

    // A null constant holds its value before any data; a name may be empty.
    DecodeRig other(mem);
    other.schema(schemaPayload({{19, 2, ""}}));
    EXPECT_EQ(other.column<db::ColumnConst<db::PropertyNull>>(0).size(), 1u);
    EXPECT_EQ(other.df.columns()[0]->getName(), "");
}

TEST_F(KorvelProtoDecoderTest, EveryAcceptedPairCreatesItsClass) {
    // The callback runs once for each wire case, and ASSERT_EQ leaves only the current call of the
    // lambda. The kind is cast to int for the message because a uint8_t would be streamed as a
    // character.
    forEachWireCase([this]<class W>() {
        DecodeRig fresh(mem);
        fresh.schema(schemaPayload({{W::type, W::kind, "x"}}));
        ASSERT_EQ(fresh.df.size(), 1u);
        EXPECT_EQ(fresh.df.getColumnAt(0)->getKind(), W::Column::kindCode) << W::type << "/" << int{W::kind};
    });
}

TEST_F(KorvelProtoDecoderTest, SchemaRefusesUnsupportedPairs) {
    struct Case {
        uint32_t type;
        uint8_t kind;
        const char* text;
    };
    // The cases show the order of the checks. An unknown type is reported first, even when the
    // kind is unknown too (0xFFFFFFFF with 7); then a kind above 3; and last a known type with a
    // known kind that do not go together, such as 19 with 0.
    const Case cases[] = {
        {9, 0, "Unsupported incoming column type"},
        {10, 2, "Unsupported incoming column type"},
        {17, 0, "Unsupported incoming column type"},
        {20, 0, "Unsupported incoming column type"},
        {0xFFFFFFFF, 7, "Unsupported incoming column type"},
        {4, 4, "Unsupported incoming column kind"},
        {0, 255, "Unsupported incoming column kind"},
        {5, 1, "Unsupported internal kind for type:Optional Vector"},
        {11, 2, "Unsupported internal kind for type:Constant"},
        {18, 3, "Unsupported internal kind for type:Optional Const"},
        {7, 1, "Unsupported internal kind for type:Optional Vector"},
        {19, 0, "Unsupported internal kind for type:Vector"},
        {19, 1, "Unsupported internal kind for type:Optional Vector"},
        {19, 3, "Unsupported internal kind for type:Optional Const"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << int{c.kind});
        DecodeRig fresh(mem);
        // The column before the refused one stays; the refused entry keeps its header and name.
        EXPECT_THROW_EXACT(fresh.schema(schemaPayload({{1, 0, "ok"}, {c.type, c.kind, "bad"}, {1, 0, "never"}})),
                           ProtocolException, c.text);
        EXPECT_EQ(fresh.df.size(), 1u);
        // The schema vector is sized for all three announced entries before columns are created,
        // so it keeps that size although decoding stopped at the second entry.
        ASSERT_EQ(fresh.schemas.size(), 3u);
        EXPECT_EQ(fresh.schemas[1].header.type, c.type);
        EXPECT_EQ(fresh.schemas[1].name, "bad");
    }
}

TEST_F(KorvelProtoDecoderTest, TruncatedSchemasThrowBeforeTheirEntryGetsAColumn) {
    // A name longer than the bytes left.
    EXPECT_THROW_EXACT(rig.schema(le32(2) + le32(1) + le32(1) + '\0' + "a" + le32(10) + le32(1) + '\0' + "abc"),
                       ProtocolException, readPastEnd);
    // The first entry was whole and has its column. The second announces a name of 10 bytes with
    // only 3 left, so it throws before a column is added for it.
    EXPECT_EQ(rig.df.size(), 1u);
    // A count the payload cannot hold (9 bytes per column) does not resize the schema vector.
    DecodeRig other(mem);
    // Two entries are put in beforehand so that an unchanged size of 2 proves that the vector was
    // not resized at all.
    other.schemas.resize(2);
    // The payload announces 0xFFFFFFFF columns but holds the nine fixed bytes of just one.
    // Checking the count against the bytes left avoids a resize to billions of entries.
    EXPECT_THROW_EXACT(other.schema(le32(0xFFFFFFFF) + le32(0) + le32(1) + '\0'), ProtocolException, readPastEnd);
    EXPECT_EQ(other.schemas.size(), 2u);
    EXPECT_EQ(other.df.size(), 0u);
    // This payload is shorter than the four-byte column count itself.
    EXPECT_THROW_EXACT(other.schema("\1\0"), ProtocolException, readPastEnd);
}

TEST_F(KorvelProtoDecoderTest, ASecondSchemaIsRefusedBecauseNamesViewTheFirstOne) {
    // The name is too long for a string's inline buffer, and the second schema has more entries
    // than the first. Accepting it could reallocate the vector or overwrite its strings, and the
    // column names viewing them would dangle. The refusal must therefore come before anything is
    // changed, which the sizes and the name below confirm.
    rig.schema(schemaPayload({{0, 0, "a long name beyond any inline storage"}, {1, 0, "b"}}));
    EXPECT_THROW_EXACT(rig.schema(schemaPayload({{2, 0, "c"}, {3, 0, "d"}, {4, 0, "e"}})), ProtocolException,
                       "Unexpected second SCHEMA packet: the result has its columns already");
    EXPECT_EQ(rig.df.size(), 2u);
    EXPECT_EQ(rig.schemas.size(), 2u);
    EXPECT_EQ(rig.df.columns()[0]->getName(), "a long name beyond any inline storage");
}

TEST_F(KorvelProtoDecoderTest, ASchemaVectorThatHeldMoreEntriesIsCut) {
    // Entries left over from earlier use do not count as a schema already received: the refusal of
    // a second schema depends on the result's columns, and there are none yet. Five entries shrink
    // to the three announced, and "old" at index 4 goes with them.
    rig.schemas.resize(5);
    rig.schemas[4].name = "old";
    rig.schema(schemaPayload({{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}}));
    EXPECT_EQ(rig.schemas.size(), 3u);
    EXPECT_EQ(rig.schemas[2].name, "c");
}

TEST_F(KorvelProtoDecoderTest, NullDataframeAndForeignSchemaVectorFailAssertions) {
    // With nothing to read, a decoder that read first would report the end of the data. Expecting
    // the assertion instead shows that the pointer is checked before any byte is consumed.
    rig.inBuf.setSize(0);
    EXPECT_ASSERTION(rig.decoder.decodeIncomingChunkHeader(nullptr, rig.schemas), "df", decoderSource,
                     "decodeIncomingChunkHeader called with null dataframe");
    EXPECT_ASSERTION(rig.decoder.decodeIncomingChunk(nullptr, rig.schemas), "df", decoderSource,
                     "decodeIncomingChunk called with null dataframe");
    rigWith({{1, 0}});
    // Two schema entries against a dataframe of one column: decoding pairs them by index, so the
    // sizes must agree before it starts.
    std::vector<KorvelProtoDecoder::DecodedColumnSchema> foreign(2);
    rig.inBuf.setSize(4);
    EXPECT_ASSERTION(rig.decoder.decodeIncomingChunk(&rig.df, foreign), "df->size() == colSchemas.size()",
                     decoderSource, "Dataframe should have the same number of columns as we have read from the packet");
}

// DATA decoding checks type and kind again instead of relying on the schema step, and words its
// messages differently: "Unsupported column kind" here, "Unsupported incoming column kind" there.
TEST_F(KorvelProtoDecoderTest, DataDecodingRefusesSchemaEntriesWithUnsupportedPairs) {
    struct Case {
        uint32_t type;
        uint8_t kind;
        const char* text;
    };
    const Case cases[] = {
        {9, 0, "Unsupported incoming column type"},
        {1, 4, "Unsupported column kind"},
        {7, 1, "Unsupported type for Optional Vector"},
        {8, 2, "Unsupported type for Constant"},
        {11, 3, "Unsupported type for Optional Constant"},
        {19, 0, "Unsupported type for Vector"},
        {19, 1, "Unsupported type for Optional Vector"},
        {19, 3, "Unsupported type for Optional Constant"},
    };
    for (const Case& c : cases) {
        DecodeRig fresh(mem);
        fresh.schema(schemaPayload({{1, 0, "x"}}));
        // The rig first accepts a valid pair, then its header is overwritten. This is the way to
        // reach the check in DATA decoding, since the schema step would have refused the pair
        // itself.
        fresh.schemas[0].header.type = c.type;
        fresh.schemas[0].header.kind = c.kind;
        EXPECT_THROW_EXACT(fresh.data(le32(0)), ProtocolException, c.text);
    }
    // A schema entry naming a valid pair of another class than its column is a broken invariant.
    DecodeRig fresh(mem);
    fresh.schema(schemaPayload({{1, 0, "x"}}));
    // Type 0 with kind 0 is a valid pair, but the column was created for type 1. Decoding would
    // treat the column as the wrong class, so the mismatch ends in a FatalException rather than a
    // ProtocolException.
    fresh.schemas[0].header.type = 0;
    try {
        fresh.data(le32(0));
        ADD_FAILURE() << "no assertion";
    } catch (const FatalException& e) {
        // Only this part of the message is looked for, so any text the assertion puts around it
        // does not matter.
        EXPECT_NE(
            std::string(e.what()).find("Column 0 is of kind LONG VECTOR, not UNSIGNED_LONG VECTOR as its schema says"),
            std::string::npos)
            << e.what();
    }
}

// ---- data layouts and resumed runs ----

TEST_F(KorvelProtoDecoderTest, FixedWidthVectorIsCopiedAndResumesAfterWholeValues) {
    rigWith({{1, 0}, {4, 2}});
    // Three values of eight bytes each. They follow a four-byte row count, and the last byte of
    // the packet below, "\1", is the whole value of the constant in the second column.
    const std::string values = bytesOf(-1L) + bytesOf(2L) + bytesOf(0x7FFFFFFFFFFFFFFFL);
    rig.data(le32(3) + values + "\1");
    EXPECT_EQ(rig.column<db::ColumnVector<long>>(0).getValues(), (std::vector<long>{-1, 2, 0x7FFFFFFFFFFFFFFF}));
    EXPECT_EQ(rig.column<db::ColumnConst<db::CustomBool>>(1).getValue(), db::CustomBool(true));

    // Cut after the count and two values: the column holds the two values received so far.
    DecodeRig cut(mem);
    cut.schema(schemaPayload({{1, 0, "x"}}));
    cut.data(le32(3) + values.substr(0, 16));
    EXPECT_EQ(cut.column<db::ColumnVector<long>>(0).getValues(), (std::vector<long>{-1, 2}));
    // The position kept between packets: row 2 of column 0 is next. The following packet therefore
    // starts directly with the third value and does not repeat the row count.
    EXPECT_EQ(cut.decoder.context().rowIndex, 2u);
    EXPECT_EQ(cut.decoder.context().colIndex, 0u);
    cut.data(values.substr(16));
    EXPECT_EQ(cut.column<db::ColumnVector<long>>(0).getValues(), (std::vector<long>{-1, 2, 0x7FFFFFFFFFFFFFFF}));
    EXPECT_EQ(cut.decoder.context().colIndex, 1u);
}

TEST_F(KorvelProtoDecoderTest, NullableVectorSkipsTheSlotsOfAbsentRows) {
    rigWith({{1, 1}});
    // A nullable vector sends its row count, a bitmap with one bit per row in 64-bit words, then
    // one slot per row. 0b101 marks rows 0 and 2 as present. Row 1 still takes up eight bytes,
    // filled with 0xAB so that a value read from the wrong slot would show.
    rig.data(le32(3) + le64(0b101) + bytesOf(5L) + std::string(8, '\xAB') + bytesOf(7L));
    EXPECT_EQ(rig.column<db::ColumnVector<std::optional<long>>>(0).getValues(),
              (std::vector<std::optional<long>>{5, std::nullopt, 7}));
}

TEST_F(KorvelProtoDecoderTest, BitmapCutInsideResumesInTheNextPacket) {
    rigWith({{0, 1}});
    std::string bitmap;
    // 200 rows need four words, since three cover only 192. Bit 0 of a word is its lowest row: the
    // first word marks rows 0 and 63, the second none, the third rows 128 to 191, and the 0xFF in
    // the last rows 192 to 199.
    for (uint64_t word : {0x8000000000000001ul, 0ul, 0xFFFFFFFFFFFFFFFFul, 0xFFul}) {
        bitmap += le64(word);
    }
    std::string slots;
    for (unsigned long row = 0; row < 200; ++row) {
        slots += bytesOf(row * 3);
    }
    // Ten bitmap bytes are one whole word and two bytes of the next. A bitmap may be cut at any
    // byte, unlike a fixed-width value, which must lie within one packet.
    rig.data(le32(200) + bitmap.substr(0, 10));
    EXPECT_EQ(rig.schemas[0].state.bitmapRowCount, 200u);
    rig.data(bitmap.substr(10) + slots);
    const auto& values = rig.column<db::ColumnVector<std::optional<unsigned long>>>(0).getValues();
    ASSERT_EQ(values.size(), 200u);
    for (size_t row = 0; row < 200; ++row) {
        const bool present = row == 0 || row == 63 || (row >= 128 && row < 200);
        EXPECT_EQ(values[row], present ? std::optional(row * 3) : std::nullopt) << row;
    }
}

TEST_F(KorvelProtoDecoderTest, TextsAreLengthPrefixedAndCutTextsResume) {
    rigWith({{3, 0}, {1, 2}});
    // Three rows: a text of 2 bytes, an empty one, and one of 10 bytes of which 3 are here. The
    // next packets bring 4 and 3 more without a new length, and once the tenth byte is in, the
    // rest of that packet belongs to the next column.
    rig.data(le32(3) + le32(2) + "hi" + le32(0) + le32(10) + "abc");
    const auto& texts = rig.column<db::ColumnVector<std::string>>(0).getValues();
    // The cut text holds the bytes received so far.
    EXPECT_EQ(texts, (std::vector<std::string>{"hi", "", "abc"}));
    EXPECT_EQ(rig.decoder.context().pendingReceived, 3u);
    EXPECT_EQ(rig.decoder.context().pendingSize, 10u);
    rig.data("defg");
    rig.data("hij" + bytesOf(42L));
    EXPECT_EQ(texts, (std::vector<std::string>{"hi", "", "abcdefghij"}));
    EXPECT_EQ(rig.column<db::ColumnConst<long>>(1).getValue(), 42);
}

TEST_F(KorvelProtoDecoderTest, ConstantsAndTheirCutValues) {
    // Text constant cut after 2 of 5 bytes, null optional double, null constant, long constant.
    rigWith({{3, 2}, {2, 3}, {19, 2}, {1, 2}, {6, 3}});
    rig.data(le32(5) + "ab");
    // After "cde" completes the text, '\0' says that the optional double is absent, and no slot
    // follows it, unlike in a nullable vector. The null constant takes no bytes, so -3 comes next.
    // Then '\1' announces the embedding, with a length of 8 bytes and the first of its two floats.
    // The explicit std::string is needed because adding a char to a literal would move a pointer.
    rig.data(std::string("cde") + '\0' + bytesOf(-3L) + '\1' + le32(8) + bytesOf(1.5f));
    rig.data(bytesOf(-2.5f));
    EXPECT_EQ(rig.column<db::ColumnConst<std::string>>(0).getValue(), "abcde");
    const auto& optDouble = rig.column<db::ColumnConst<std::optional<double>>>(1);
    EXPECT_EQ(optDouble.size(), 1u);
    EXPECT_FALSE(optDouble.getValue().has_value());
    EXPECT_EQ(rig.column<db::ColumnConst<db::PropertyNull>>(2).size(), 1u);
    EXPECT_EQ(rig.column<db::ColumnConst<long>>(3).getValue(), -3);
    const auto& embedding = rig.column<db::ColumnConst<std::optional<std::span<const float>>>>(4).getValue();
    ASSERT_TRUE(embedding.has_value());
    EXPECT_EQ(std::vector<float>(embedding->begin(), embedding->end()), (std::vector<float>{1.5f, -2.5f}));
    // An index equal to the number of columns means that the batch is complete.
    EXPECT_EQ(rig.decoder.context().colIndex, 5u);
}

TEST_F(KorvelProtoDecoderTest, EntityListsIdentifierListsAndEmbeddings) {
    rigWith({{7, 0}, {5, 0}, {6, 0}});
    // The three list types announce their size in different units. An entity list gives a number
    // of entries, each a kind byte and an eight-byte identifier, so 2 stands for 18 bytes.
    // Identifier lists and embeddings give a byte length: 16 for two identifiers, 12 for three
    // floats.
    rig.data(le32(2) + le32(2) + '\0' + le64(5) + '\1' + le64(9) + le32(0) +  //
             le32(2) + le32(16) + le64(3) + le64(4) + le32(0) +                 //
             le32(1) + le32(12) + bytesOf(1.0f) + bytesOf(2.0f) + bytesOf(3.0f));
    const auto& lists = rig.column<db::ColumnVector<db::EntityList>>(0).getValues();
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[0].getEntries().size(), 2u);
    EXPECT_FALSE(lists[0].getEntries()[0].refersToEdge());
    EXPECT_EQ(lists[0].getEntries()[0].id, 5u);
    EXPECT_TRUE(lists[0].getEntries()[1].refersToEdge());
    EXPECT_EQ(lists[0].getEntries()[1].id, 9u);
    EXPECT_TRUE(lists[1].getEntries().empty());
    using Ids = std::vector<db::ID<unsigned long, 0>>;
    EXPECT_EQ(rig.column<db::ColumnVector<Ids>>(1).getValues(),
              (std::vector<Ids>{{db::ID<unsigned long, 0>(3), db::ID<unsigned long, 0>(4)}, {}}));
    const auto& embeddings = rig.column<db::ColumnVector<std::span<const float>>>(2).getValues();
    ASSERT_EQ(embeddings.size(), 1u);
    EXPECT_EQ(std::vector<float>(embeddings[0].begin(), embeddings[0].end()), (std::vector<float>{1, 2, 3}));
    // The floats live in the embedding buffer.
    const std::vector<float>* block = rig.embeddings.ensureCapacity(0);
    EXPECT_GE(embeddings[0].data(), block->data());
    EXPECT_LE(embeddings[0].data() + 3, block->data() + block->size());
}

TEST_F(KorvelProtoDecoderTest, AnEmbeddingCutAtABlockEndMovesToANewBlockAndItsSpanFollows) {
    rigWith({{6, 0}});
    // Uses up all but two floats of the first block, so an embedding can begin there but one of
    // six floats cannot finish there.
    rig.embeddings.alloc(EmbeddingBuffer::minBlockFloats - 2);
    std::string floats;
    for (int i = 0; i < 6; ++i) {
        floats += bytesOf(i + 0.25f);
    }
    // The cuts at bytes 5 and 14 both fall inside a float. The first five bytes need two floats
    // and still fit. With 14 bytes, four floats are needed, so the part already received has to
    // move to a new block.
    rig.data(le32(1) + le32(24) + floats.substr(0, 5));
    rig.data(floats.substr(5, 9));
    rig.data(floats.substr(14));
    const auto& embedding = rig.column<db::ColumnVector<std::span<const float>>>(0).getValues().at(0);
    EXPECT_EQ(std::vector<float>(embedding.begin(), embedding.end()),
              (std::vector<float>{0.25f, 1.25f, 2.25f, 3.25f, 4.25f, 5.25f}));
    EXPECT_EQ(rig.embeddings.blockCount(), 2u);
    // The span starts at the beginning of the newest block, so the floats received before the move
    // were copied along and the column's view was updated to match.
    EXPECT_EQ(embedding.data(), rig.embeddings.ensureCapacity(0)->data());
}

TEST_F(KorvelProtoDecoderTest, PacketsOutsideABatchAndEmptyColumns) {
    // DATA before any SCHEMA: nothing to decode, nothing fails.
    rig.data(le32(7) + "whatever");
    EXPECT_EQ(rig.df.size(), 0u);

    DecodeRig other(mem);
    other.schema(schemaPayload({{0, 0, "a"}, {3, 1, "b"}}));
    // Row counts of 0: complete at once and empty; later bytes of the batch are ignored.
    other.data(le32(0) + le32(0) + "ignored");
    // A row count of 0 finishes a column with nothing after it, not even a bitmap for the nullable
    // one. Both columns are done after eight bytes, and what follows has no column to go to.
    EXPECT_EQ(other.decoder.context().colIndex, 2u);
    EXPECT_EQ(other.df.getColumnAt(0)->size(), 0u);
    EXPECT_EQ(other.df.getColumnAt(1)->size(), 0u);
    other.data("more ignored bytes");
    other.data("");
    EXPECT_EQ(other.decoder.context().colIndex, 2u);
}

TEST_F(KorvelProtoDecoderTest, ABatchIsWholeOnlyWhenEveryColumnIsComplete) {
    rigWith({{3, 0}, {19, 2}, {1, 2}});
    // No DATA at all is a whole (empty) batch.
    EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));
    // Two of four text bytes leave the batch inside a value. The "cd" below closes column 0, the
    // null constant in column 1 needs no bytes and is passed over, and the long in column 2 is
    // what still holds the batch open.
    rig.data(le32(1) + le32(4) + "ab");
    EXPECT_THROW_EXACT(rig.decoder.checkBatchComplete(rig.schemas), ProtocolException,
                       "Batch ended inside a value whose bytes were still arriving");
    rig.data("cd");
    EXPECT_THROW_EXACT(rig.decoder.checkBatchComplete(rig.schemas), ProtocolException,
                       "Batch ended before column 2 was complete");
    rig.data(bytesOf(5L));
    EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));

    // A run that ends with the batch closes its column and the constant columns without bytes
    // that follow it.
    DecodeRig other(mem);
    other.schema(schemaPayload({{3, 0, ""}, {19, 2, ""}}));
    other.data(le32(1) + le32(4) + "ab");
    // The batch ends while two bytes of the text are outstanding. The next one begins with a row
    // count and a length of its own, so no pending state may survive the end of a batch.
    other.endBatch();
    other.data(le32(1) + le32(4) + "ab");
    other.data("cd");
    EXPECT_EQ(other.decoder.context().colIndex, 2u);
    EXPECT_EQ(other.column<db::ColumnConst<db::PropertyNull>>(1).size(), 1u);
    EXPECT_NO_THROW(other.decoder.checkBatchComplete(other.schemas));
}

// ---- broken framing and bad lengths ----

TEST_F(KorvelProtoDecoderTest, BrokenFramingEndsInAClearException) {
    // `columns` lists type and kind pairs. All packets but the last must decode without error, and
    // the last must throw `text`.
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint8_t>> columns;
        std::vector<std::string> packets;
        std::string text;
    };
    // An entity list entry: one kind byte and an eight-byte identifier.
    const std::string wholeEntry = '\1' + le64(1);
    // Some items must lie whole within a packet: counts, lengths, fixed-width values, a presence
    // byte with the value or length it announces, and an entity count with its first entry. In the
    // "value" case two rows are announced, the first arrives whole, and "abc" is three of the
    // eight bytes of the second. Literals holding a zero byte need the s suffix, as a plain
    // literal would end there.
    const Case cases[] = {
        {"row count", {{1, 0}}, {"\3\0"s}, "Framing error in column 0: row count cut by a packet boundary"},
        {"value", {{1, 0}}, {le32(2) + le64(1) + "abc"}, "Framing error in column 0: value cut by a packet boundary"},
        {"value after a resume", {{14, 0}}, {le32(3), "\1\0\2"s},
         "Framing error in column 0: value cut by a packet boundary"},
        {"slot of a nullable value", {{2, 1}}, {le32(1) + le64(0) + "1234567"},
         "Framing error in column 0: value cut by a packet boundary"},
        {"text length", {{1, 2}, {3, 0}}, {le64(0) + le32(1) + "\1\0"s},
         "Framing error in column 1: length cut by a packet boundary"},
        {"slot of an absent text", {{3, 1}}, {le32(1) + le64(0) + "\0\0"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"constant value", {{2, 2}}, {"\0\0\0"s}, "Framing error in column 0: value cut by a packet boundary"},
        {"presence byte alone", {{0, 3}}, {"\1"},
         "Framing error in column 0: presence byte and its value cut by a packet boundary"},
        {"presence byte and part of the value", {{4, 3}, {0, 3}}, {"\0\1abc"s},
         "Framing error in column 1: presence byte and its value cut by a packet boundary"},
        {"presence byte and part of a length", {{3, 3}}, {"\1\5\0"s},
         "Framing error in column 0: presence byte and its value cut by a packet boundary"},
        {"entity count", {{7, 0}}, {le32(1) + "\1\0"s},
         "Framing error in column 0: entity count cut by a packet boundary"},
        {"entity count without its first entry", {{7, 0}}, {le32(1) + le32(2)}, entryCut},
        {"entity count with part of its first entry", {{7, 0}}, {le32(1) + le32(1) + "\1abcd"}, entryCut},
        {"entry cut after its first byte", {{7, 0}}, {le32(1) + le32(2) + wholeEntry + "\1"}, entryCut},
        {"entry cut in a later packet", {{7, 0}}, {le32(1) + le32(3) + wholeEntry, wholeEntry + "\0abc"s}, entryCut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeRig fresh(mem);
        std::vector<SchemaEntry> entries;
        for (auto [type, kind] : c.columns) {
            entries.push_back({type, kind, ""});
        }
        fresh.schema(schemaPayload(entries));
        // Writing i + 1 < size rather than i < size - 1 keeps the bound from wrapping around for
        // an empty list.
        for (size_t i = 0; i + 1 < c.packets.size(); ++i) {
            fresh.data(c.packets[i]);
        }
        EXPECT_THROW_EXACT(fresh.data(c.packets.back()), ProtocolException, c.text);
    }
}

TEST_F(KorvelProtoDecoderTest, LengthsThatAreNoMultipleOfTheElementSizeAreRefused) {
    struct Case {
        std::pair<uint32_t, uint8_t> column;
        std::string payload;
        const char* text;
    };
    // Each payload holds all the bytes its length announces, so only the length itself can be at
    // fault: 12 bytes would be one and a half identifiers of eight.
    const Case cases[] = {
        {{6, 0}, le32(1) + le32(6) + "123456", "Embedding byte length 6 in column 1 is not a multiple of 4"},
        {{6, 1}, le32(1) + le64(1) + le32(3) + "123", "Embedding byte length 3 in column 1 is not a multiple of 4"},
        {{6, 2}, le32(2) + "12", "Embedding byte length 2 in column 1 is not a multiple of 4"},
        {{6, 3}, '\1' + le32(5) + "12345", "Embedding byte length 5 in column 1 is not a multiple of 4"},
        {{5, 0}, le32(1) + le32(12) + std::string(12, 'x'),
         "Identifier list byte length 12 in column 1 is not a multiple of 8"},
    };
    for (const Case& c : cases) {
        DecodeRig fresh(mem);
        fresh.schema(schemaPayload({{4, 2, ""}, {c.column.first, c.column.second, ""}}));
        // '\1' is the value of the bool constant in column 0. It puts the column under test at
        // index 1, which the messages must name.
        EXPECT_THROW_EXACT(fresh.data('\1' + c.payload), ProtocolException, c.text);
        // The length is checked before a value is added, so a refused row leaves no empty element
        // behind.
        EXPECT_EQ(fresh.df.getColumnAt(1)->size(), 0u) << c.text;
    }
}

// ---- memory follows the bytes received ----

TEST_F(KorvelProtoDecoderTest, AnnouncedCountsDoNotAllocateBeforeTheirBytesArrive) {
    // Close to the largest 32-bit count and also a multiple of 8, so it passes the identifier
    // list's length check when used as a byte length.
    constexpr uint32_t huge = 0xFFFFFFF8;
    rigWith({{1, 0}});
    rig.data(le32(huge) + bytesOf(1L) + bytesOf(2L) + bytesOf(3L));
    const auto& longs = rig.column<db::ColumnVector<long>>(0).getValues();
    EXPECT_EQ(longs, (std::vector<long>{1, 2, 3}));
    EXPECT_LE(longs.capacity(), 3u);
    rig.data(bytesOf(4L));
    // Up to 6 allows the storage to double from 3 when the fourth value arrives. Growth follows
    // what was received, not the announced rows.
    EXPECT_LE(longs.capacity(), 6u);

    DecodeRig texts(mem);
    texts.schema(schemaPayload({{3, 0, ""}, {5, 0, ""}}));
    // The first number is the row count, the second the length of the first text. Neither may be
    // reserved: one row exists so far, and it holds ten bytes.
    texts.data(le32(huge) + le32(huge) + "0123456789");
    const auto& text = texts.column<db::ColumnVector<std::string>>(0).getValues();
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], "0123456789");
    EXPECT_LE(text.capacity(), 4u);
    EXPECT_LT(text[0].capacity(), 64u);

    DecodeRig ids(mem);
    ids.schema(schemaPayload({{5, 0, ""}}));
    ids.data(le32(1) + le32(huge) + le64(7) + "abc");
    using Ids = std::vector<db::ID<unsigned long, 0>>;
    const Ids& list = ids.column<db::ColumnVector<Ids>>(0).getValues().at(0);
    EXPECT_EQ(list.size(), 2u);  // one identifier and the three bytes of the next
    EXPECT_EQ(list[0].getValue(), 7u);
    EXPECT_LE(list.capacity(), 2u);

    DecodeRig entities(mem);
    entities.schema(schemaPayload({{7, 0, ""}}));
    // Huge counts at both levels, the rows and the entries of the first list, with a single entry
    // received. What is still owed is kept as a number in the column's state instead of as
    // reserved entries.
    entities.data(le32(huge) + le32(huge) + '\1' + le64(11));
    const auto& lists = entities.column<db::ColumnVector<db::EntityList>>(0).getValues();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].getEntries().size(), 1u);
    EXPECT_LE(lists[0].getEntries().capacity(), 1u);
    EXPECT_EQ(entities.schemas[0].state.entriesLeft, huge - 1);

    DecodeRig bitmap(mem);
    bitmap.schema(schemaPayload({{2, 1, ""}}));
    // The announced rows would need a bitmap of 512 MiB. Only 16 bytes of it are here, and
    // "12345678" is its second word rather than a slot, so the bitmap holds two words.
    bitmap.data(le32(huge) + le64(1) + "12345678");
    EXPECT_EQ(bitmap.schemas[0].state.bitmap.size(), 2u);
    EXPECT_LE(bitmap.schemas[0].state.bitmap.capacity(), 2u);

    DecodeRig embedding(mem);
    embedding.schema(schemaPayload({{6, 0, ""}}));
    // The length announces 1 GiB, or 268435456 floats, and eight bytes have come. The span covers
    // just the two floats received, and the block holds no more than those.
    embedding.data(le32(1) + le32(0x40000000) + bytesOf(1.0f) + bytesOf(2.0f));
    const auto& span = embedding.column<db::ColumnVector<std::span<const float>>>(0).getValues().at(0);
    EXPECT_EQ(span.size(), 2u);
    EXPECT_EQ(embedding.embeddings.blockCount(), 1u);
    EXPECT_EQ(embedding.embeddings.ensureCapacity(0)->size(), 2u);
}

TEST_F(KorvelProtoDecoderTest, ColumnsDecodedAgainAfterABatchEndKeepTheirStorage) {
    rigWith({{1, 0}, {0, 1}});
    // 24 bytes fill three longs. The nullable column has 70 rows, hence two bitmap words with all
    // bits set and 70 slots of eight bytes.
    rig.data(le32(3) + std::string(24, '\1') + le32(70) + le64(~0ul) + le64(~0ul) + std::string(70 * 8, '\2'));
    const long* storage = rig.column<db::ColumnVector<long>>(0).getValues().data();
    const uint64_t* bitmap = rig.schemas[1].state.bitmap.data();
    rig.endBatch();
    EXPECT_EQ(rig.df.getColumnAt(0)->size(), 0u);
    // The second batch is smaller than the first in both columns, so nothing has to grow, and
    // equal addresses show that the end of the batch emptied the storage without releasing it. One
    // row needs one bitmap word; the second le64(0) is the slot of that absent row.
    rig.data(le32(2) + std::string(16, '\3') + le32(1) + le64(0) + le64(0));
    EXPECT_EQ(rig.column<db::ColumnVector<long>>(0).getValues(),
              (std::vector<long>{0x0303030303030303, 0x0303030303030303}));
    EXPECT_EQ(rig.column<db::ColumnVector<long>>(0).getValues().data(), storage);
    EXPECT_EQ(rig.schemas[1].state.bitmap.data(), bitmap);
    EXPECT_EQ(rig.column<db::ColumnVector<std::optional<unsigned long>>>(1).getValues(),
              (std::vector<std::optional<unsigned long>>{std::nullopt}));
}

}  // namespace
}  // namespace net::proto::test

// Columns decoded as packed rows for Arrow: the same Arrow rows as the values decoded into their
// columns, whole and at every packet size, across batches, and the same failures with the same
// texts.
#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "storage/arrow/ArrowExportCounters.h"
#include "storage/arrow/PackedColumn.h"
#include "tests/cpp/ArrowReadBack.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/DecodeRig.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace net::proto::test {
namespace {

using db::arrow::PackedColumn;
using Embedding = std::span<const float>;

// Decodes each listed column type twice from the same packets, once as packed rows and once into
// an ordinary column, and requires equal Arrow rows from both. Samples makes and owns the source
// columns, PackedCases lists the type and kind pairs, and arrowRows turns either export into
// comparable texts. Where packing is wanted, packColumns is called before the schema arrives;
// afterwards the packed vector has one entry per schema column. The remaining tests send cut or
// malformed packets and compare the exception texts, or check a batch that stops inside a value.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Sample rows: texts and embeddings of many lengths (every 11th long enough to span packets),
// every third row of a nullable column null.
class Samples {
public:
    // The value depends on i and T alone, so a row number is enough to rebuild a row. An optional
    // recurses into its value type unless i % 3 is 1: rows 1, 4 and 7 are null, while row 0 is a
    // present but empty text, which must not be confused with null.
    template <class T>
    T value(size_t i) {
        if constexpr (IsOptional<T>::value) {
            return i % 3 == 1 ? std::nullopt : std::optional(value<typename T::value_type>(i));
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Row 4 has 4 + 90 = 94 characters and row 15 has 15 + 90 = 105, while row 30 is
            // empty.
            return std::string(i % 30 + (i % 11 == 4 ? 90 : 0), static_cast<char>('a' + i % 26));
        } else if constexpr (std::is_same_v<T, Embedding>) {
            // The returned span views this vector, so the vectors live in a deque, where adding at
            // the end does not move earlier elements. Row 4 gets 4 + 40 = 44 floats, which is 176
            // bytes; row 100 gets none.
            std::vector<float>& floats = _floats.emplace_back(i % 5 + (i % 11 == 4 ? 40 : 0));
            for (size_t k = 0; k < floats.size(); ++k) {
                floats[k] = static_cast<float>(i) + 0.5f * static_cast<float>(k);
            }
            return Embedding(floats);
        } else if constexpr (std::is_same_v<T, db::CustomBool>) {
            // Bytes 0, 1 and 2 take turns, but in a nullable column the rows with i % 3 == 1 are
            // null, so only 0 and 2 are sent there.
            return db::CustomBool::fromByte(static_cast<uint8_t>(i % 3));
        } else if constexpr (std::is_same_v<T, double>) {
            return static_cast<double>(i) * 0.25 - 3;
        } else {
            return static_cast<T>(i * 1000003);
        }
    }

    // Builds rows first to first + rows - 1 as one column. This object owns the column and the
    // floats its embeddings view, so it must outlive the returned pointer's use.
    template <class C>
    db::ColumnVector<typename C::value_type>* column(size_t first, size_t rows) {
        auto& col = _columns.emplace_back(std::make_unique<db::ColumnVector<typename C::value_type>>());
        auto* typed = static_cast<db::ColumnVector<typename C::value_type>*>(col.get());
        for (size_t i = first; i < first + rows; ++i) {
            typed->getValues().push_back(value<typename C::value_type>(i));
        }
        return typed;
    }

private:
    std::deque<std::vector<float>> _floats;
    std::vector<std::unique_ptr<db::Column>> _columns;
};

// One column to test: type and kind are the codes put into the schema, and value_type is what the
// source column stores. In the list below kind 0 goes with plain values and kind 1 with optionals.
template <uint32_t Type, uint8_t Kind, class T>
struct PackedCase {
    static constexpr uint32_t type = Type;
    static constexpr uint8_t kind = Kind;
    using value_type = T;
};

template <class T>
using Opt = std::optional<T>;

using PackedCases = db::TypeList<PackedCase<3, 0, std::string>, PackedCase<3, 1, Opt<std::string>>,
                                 PackedCase<6, 0, Embedding>, PackedCase<6, 1, Opt<Embedding>>,
                                 PackedCase<0, 1, Opt<unsigned long>>, PackedCase<1, 1, Opt<long>>,
                                 PackedCase<2, 1, Opt<double>>, PackedCase<4, 1, Opt<db::CustomBool>>>;

// The Arrow rows of one column, exported and read back.
std::vector<std::string> arrowRows(uint16_t kindCode, const std::function<void(ArrowArray*)>& exportTo) {
    ArrowSchema schema;
    db::arrow::exportSchema(net::proto::columnField(kindCode, "c"), &schema);
    ArrowArray array;
    exportTo(&array);
    std::vector<std::string> rows = db::arrow::test::rowTexts(schema, array);
    // The texts in rows are copies, so the array and the schema can be released before returning.
    // Each call has to do this, since the sweep ends by expecting no live array nodes.
    array.release(&array);
    schema.release(&schema);
    return rows;
}

TEST(PackedColumnDecode, RowsEqualThoseDecodedIntoColumnsWholeAndAtEveryPacketSize) {
    // The outer lambda unpacks the type list and the fold runs the inner one once per case. A
    // failed ASSERT leaves only the inner lambda, so the next case still starts.
    [&]<class... Cs>(db::TypeList<Cs...>) {
        ([&]<class P>() {
            SCOPED_TRACE(::testing::Message() << "type " << P::type << ", kind " << int{P::kind});
            db::LocalMemory mem;
            Samples samples;
            db::ColumnVector<long> before;
            before.getValues() = {1, 2};
            db::ColumnConst<std::string> after;
            after.set("tail");
            // Two bitmap words and long values in the first batch, one row in the second.
            const std::vector<std::vector<const db::Column*>> batches = {
                {&before, samples.column<P>(0, 70), &after}, {&before, samples.column<P>(100, 1), &after}};
            const std::string schema = schemaPayload({{1, 0, "n"}, {P::type, P::kind, "c"}, {3, 2, "s"}});
            // This encoding is measured, not decoded: its largest whole item and its stream size
            // are the bounds of the sweep.
            const EncodedBatch whole = encodeBatch(batches[0], DecodeRig::inBufCapacity);
            // The sweep runs from just above the largest item that stays whole up to a size that
            // holds the first batch's entire stream. HasFailure covers the whole test, so one
            // failure ends this loop and also keeps the loops of later cases from starting.
            for (size_t capacity = whole.largestWholeItem + 1;
                 capacity <= whole.streamSize + 1 && !::testing::Test::HasFailure(); ++capacity) {
                SCOPED_TRACE(::testing::Message() << "packets of at most " << capacity << " bytes");
                DecodeRig packedRig(mem);
                DecodeRig columnRig(mem);
                std::vector<PackedColumn> packed;
                packedRig.decoder.packColumns(&packed);
                packedRig.schema(schema);
                columnRig.schema(schema);
                // The entries 0 to 2 are indexed below, so a wrong size has to stop this case
                // here.
                ASSERT_EQ(packed.size(), 3u);
                for (const std::vector<const db::Column*>& batch : batches) {
                    for (const std::string& payload : encodeBatch(batch, capacity).payloads) {
                        packedRig.data(payload);
                        columnRig.data(payload);
                    }
                    EXPECT_NO_THROW(packedRig.decoder.checkBatchComplete(packedRig.schemas));
                    db::Column* column = columnRig.df.getColumnAt(1);
                    // The row count is taken from the ordinary column, because the packed rig's
                    // own column reports 0 rows.
                    const size_t rows = column->size();
                    EXPECT_EQ(packedRig.df.getColumnAt(1)->size(), 0u) << "the column itself stays empty";
                    EXPECT_TRUE(packed[0].values.empty() && packed[2].values.empty()) << "only column 1 is packed";
                    EXPECT_EQ(arrowRows(column->getKind(),
                                        [&](ArrowArray* out) {
                                            net::proto::exportPackedColumn(column->getKind(), packed[1], rows, out);
                                        }),
                              arrowRows(column->getKind(),
                                        [&](ArrowArray* out) { net::proto::exportColumn(column, rows, out); }));
                    // The neighbours are checked too: a packed column that consumed too few or too
                    // many bytes would spoil the constant that follows it.
                    EXPECT_EQ(packedRig.column<db::ColumnVector<long>>(0).getValues(), (std::vector<long>{1, 2}));
                    EXPECT_EQ(packedRig.column<db::ColumnConst<std::string>>(2).getValue(), "tail");
                    // The second batch holds row 100 alone: null in a nullable column, an empty
                    // embedding, or ten times the letter w as text.
                    packedRig.endBatch();
                    columnRig.endBatch();
                }
            }
        }.template operator()<Cs>(), ...);
    }(PackedCases{});
    // Both exports of each batch have been released by now, so a count above 0 means an array kept
    // some of its nodes.
    EXPECT_EQ(db::arrow::liveArrowArrayNodes(), 0);
}

// Copies the value's bytes as they lie in memory, which is little-endian order on a little-endian
// host: 2 becomes 02 00 00 00.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(PackedColumnDecode, FailuresAreThoseOfValuesInTheirColumns) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        uint32_t type;
        uint8_t kind;
        std::vector<std::string> packets;
        std::string text;
    };
    // One 8-byte presence word whose lowest byte is 3, binary 11: rows 0 and 1 are both present.
    const std::string noneAbsent = "\3" + std::string(7, '\0');
    // In each case only the last packet is at fault. "text length" holds 2 rows, a 1-byte text
    // "x", then 2 of the 4 bytes of the next length. In the resumed case "yz" completes the 3-byte
    // text and one length byte follows. An absent text still has a 4-byte length slot, so cutting
    // that fails as well. The s suffix keeps the zero bytes, at which a plain literal would end.
    const Case cases[] = {
        {"row count", 3, 0, {"\3\0"s}, "Framing error in column 0: row count cut by a packet boundary"},
        {"text length", 3, 0, {le32(2) + le32(1) + "x" + "\1\0"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"text length after a resumed text", 3, 0, {le32(2) + le32(3) + "x", "yz\1"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"slot of an absent text", 3, 1, {le32(1) + std::string(8, '\0') + "\0\0"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"length of a present text", 3, 1, {le32(2) + noneAbsent + le32(0) + "\0"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"embedding length", 6, 0, {le32(1) + le32(6) + "123456"},
         "Embedding byte length 6 in column 0 is not a multiple of 4"},
        {"nullable embedding length", 6, 1, {le32(2) + noneAbsent + le32(4) + "1234" + le32(3) + "123"},
         "Embedding byte length 3 in column 0 is not a multiple of 4"},
        {"embedding length cut", 6, 0, {le32(2) + le32(4) + "12", "34\1\2"s},
         "Framing error in column 0: length cut by a packet boundary"},
        {"nullable value", 1, 1, {le32(2) + noneAbsent + std::string(8, '\1') + "1234567"},
         "Framing error in column 0: value cut by a packet boundary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ways of decoding must give the one text stated in the case, which also ties them to
        // each other.
        for (const bool pack : {false, true}) {
            SCOPED_TRACE(pack ? "packed" : "in the column");
            db::LocalMemory mem;
            DecodeRig rig(mem);
            std::vector<PackedColumn> packed;
            if (pack) {
                rig.decoder.packColumns(&packed);
            }
            rig.schema(schemaPayload({{c.type, c.kind, "c"}}));
            // Packets before the last must be accepted; an exception from one of them would escape
            // and fail the test.
            for (size_t i = 0; i + 1 < c.packets.size(); ++i) {
                rig.data(c.packets[i]);
            }
            EXPECT_THROW_MSG(rig.data(c.packets.back()), KorvelException, c.text);
        }
    }
}

TEST(PackedColumnDecode, ABatchEndedInsideAValueIsRefusedAsForColumns) {
    db::LocalMemory mem;
    DecodeRig rig(mem);
    std::vector<PackedColumn> packed;
    rig.decoder.packColumns(&packed);
    rig.schema(schemaPayload({{3, 0, "t"}}));
    // One row of 10 bytes, of which 3 arrive, so the value is still open when the batch is
    // checked.
    rig.data(le32(1) + le32(10) + "abc");
    EXPECT_THROW_MSG(rig.decoder.checkBatchComplete(rig.schemas), KorvelException,
                     "Batch ended inside a value whose bytes were still arriving");
    // The refused check has not disturbed the open value: the 7 missing bytes complete it, and the
    // same check then passes.
    rig.data("defghij");
    EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));
    // There is one more offset than rows: the row spans bytes 0 to 10.
    EXPECT_EQ(packed[0].offsets, (std::vector<int32_t>{0, 10}));
    EXPECT_EQ(std::string(packed[0].values.begin(), packed[0].values.end()), "abcdefghij");
}

}  // namespace
}  // namespace net::proto::test

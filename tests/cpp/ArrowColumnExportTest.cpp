// The Arrow export of every decoded column class: its type, its buffers read back through the C
// Data Interface, its validity, and a release that runs once and frees every node.
#include "net/korvel_proto_common/ArrowBatchExport.h"
#include "net/korvel_proto_common/ArrowColumnExport.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/arrow/ArrowExportCounters.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "tests/cpp/ArrowReadBack.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/WireCases.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <type_traits>
#include <utility>

namespace db::arrow::test {
namespace {

using net::proto::columnField;
using net::proto::exportBatch;
using net::proto::exportColumn;
using net::proto::exportPackedColumn;
using net::proto::resultField;
using net::proto::test::Embedding;
using net::proto::test::IdList;

// Exports columns to Arrow and compares what a reader gets back with texts built from the same
// sample values. Samples makes the numbered values and their texts; checkExport takes one column
// through schema export, array export, read-back and release, and judges it by those texts and by
// the live node counts. An export may take the storage out of its column, so expected texts, data
// pointers and capacities are gathered beforehand. Some tests compare the node counts with 0
// outright, which holds as long as arrays and schemas exported earlier have been released.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches an ID of any number type U and any K, so that value() needs a single branch for them.
template <class T>
struct IsId : std::false_type {};
template <class U, int K>
struct IsId<ID<U, K>> : std::true_type {};

// Sample values, and the text the read-back gives for each, written independently of the export.
class Samples {
public:
    // Value i of type T; every third optional is null.
    template <class T>
    T value(size_t i) {
        if constexpr (IsOptional<T>::value) {
            // Rows 1, 4, 7 and so on are null, the others hold the plain sample for the same i.
            // Constant 0 therefore has a value and constant 1 is null.
            return i % 3 == 1 ? std::nullopt : std::optional(value<typename T::value_type>(i));
        } else if constexpr (std::is_same_v<T, unsigned long>) {
            // The factor's bytes all differ, so row 1 shows a misplaced byte; row 3 has all bits
            // set, which a signed reading would turn into -1.
            return i == 3 ? ~0ul : i * 0x0102030405060708ul;
        } else if constexpr (std::is_same_v<T, long>) {
            // The sign alternates from row to row: 0, 1000003, -2000006, 3000009.
            return (i % 2 == 0 ? -1 : 1) * static_cast<long>(i * 1000003);
        } else if constexpr (std::is_same_v<T, double>) {
            // Quarters are exact in binary, so each value has one short text: row 1 is -6.75.
            return static_cast<double>(i) * 0.25 - 7;
        } else if constexpr (std::is_same_v<T, CustomBool>) {
            // The bytes passed in run 0, 1, 7, 0, and so on: a true given as 7 must read back like
            // one given as 1.
            return CustomBool::fromByte(static_cast<uint8_t>(i % 3 == 2 ? 7 : i % 3));
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Lengths run from 0 to 4, with row 0 empty, except for row 4: its 44 letters 'e' are
            // too long for the usual inline storage of a string.
            return std::string(i % 5 + (i == 4 ? 40 : 0), static_cast<char>('a' + i % 26));
        } else if constexpr (std::is_same_v<T, Embedding>) {
            // Rows hold 0 to 3 floats; row 3 is 3, 3.5, 4. The vector stays in _floats so that an
            // Embedding made from it has live floats to refer to.
            std::vector<float>& floats = _floats.emplace_back(i % 4);
            for (size_t k = 0; k < floats.size(); ++k) {
                floats[k] = static_cast<float>(i) + static_cast<float>(k) * 0.5f;
            }
            return Embedding(floats);
        } else if constexpr (std::is_same_v<T, IdList>) {
            // Row 2 gives 200 and 201, and every fourth row, from row 0 on, an empty list.
            IdList ids;
            for (size_t k = 0; k < i % 4; ++k) {
                ids.emplace_back(i * 100 + k);
            }
            return ids;
        } else if constexpr (std::is_same_v<T, EntityList>) {
            // Row 2 gives the node 2000 and the edge 2001, so both kinds of entry occur in one
            // list; row 0 gives an empty one.
            EntityList list;
            for (size_t k = 0; k < i % 3; ++k) {
                list.getEntries().push_back({static_cast<uint8_t>(k % 3), i * 1000 + k});
            }
            return list;
        } else if constexpr (std::is_same_v<T, ValueType>) {
            // Runs through the seven named types. The byte 7 has no name and is refused by the
            // export, so it must not turn up here.
            return static_cast<ValueType>(i % 7);
        } else if constexpr (std::is_same_v<T, TemplateCommitHash<1>>) {
            // The factor is odd, so the products still differ from row to row after wrapping
            // around 64 bits.
            return TemplateCommitHash<1>(i * 0x9E3779B97F4A7C15ul);
        } else if constexpr (IsId<T>::value) {
            // Row 2 is a default-constructed id, expected back as the number its getValue() gives.
            // Other rows are converted to the id's own number type: row 3 is 112.
            return i == 2 ? T() : T(static_cast<decltype(T().getValue())>(i * 37 + 1));
        } else {
            // A class without a sample branch stops the build here instead of being tested with an
            // empty value.
            static_assert(std::is_same_v<T, PropertyNull>);
            return T{};
        }
    }

    template <class T>
    static std::string text(const T& value) {
        if constexpr (IsOptional<T>::value) {
            // A null has no quotes, which tells it from a string that spells null; a present value
            // reads the same as in a column that is not optional.
            return value ? text(*value) : "null";
        } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, long>) {
            return std::to_string(value);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
            return fmt::format("{}", value);
        } else if constexpr (std::is_same_v<T, CustomBool>) {
            return value.getByte() != 0 ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "'" + value + "'";
        } else if constexpr (std::is_same_v<T, Embedding> || std::is_same_v<T, IdList> ||
                             std::is_same_v<T, EntityList>) {
            std::string result = "[";
            // decltype(auto) keeps the reference: `value` is declared as const T&, so the list is
            // walked in place and not copied.
            const auto& items = [&]() -> decltype(auto) {
                if constexpr (std::is_same_v<T, EntityList>) {
                    return value.getEntries();
                } else {
                    return value;
                }
            }();
            for (size_t k = 0; k < items.size(); ++k) {
                result += (k == 0 ? "" : ", ") + itemText(items[k]);
            }
            return result + "]";
        } else if constexpr (std::is_same_v<T, ValueType>) {
            // Dereferencing needs a type with a name, which holds for the samples because they
            // stay below 7.
            return "'" + std::string(*valueTypeName(value)) + "'";
        } else if constexpr (std::is_same_v<T, PropertyNull>) {
            return "null";
        } else {
            // IDs and commit hashes end up here, and both are expected as a bare number.
            return std::to_string(value.getValue());
        }
    }

    // A column of class C: `rows` values numbered from 0, or the constant numbered `constant`.
    template <class C>
    std::unique_ptr<C> column(size_t rows, size_t constant) {
        auto col = std::make_unique<C>();
        // A vector class ignores `constant`. A constant class ignores `rows`: its value is set
        // once, and the row count is first given at the export.
        if constexpr (C::containerKind == ContainerKind::Vector) {
            using T = typename std::decay_t<decltype(col->getValues())>::value_type;
            for (size_t i = 0; i < rows; ++i) {
                col->getValues().push_back(value<T>(i));
            }
        } else {
            col->set(value<std::decay_t<decltype(col->getValue())>>(constant));
        }
        return col;
    }

    // The rows a reader must see, with a constant's one value repeated `rows` times. It reads the
    // column itself, so it has to run before an export that empties it.
    template <class C>
    static std::vector<std::string> texts(const C& col, size_t rows) {
        std::vector<std::string> result;
        for (size_t i = 0; i < rows; ++i) {
            if constexpr (C::containerKind == ContainerKind::Vector) {
                result.push_back(text(col.getValues()[i]));
            } else {
                result.push_back(text(col.getValue()));
            }
        }
        return result;
    }

private:
    static std::string itemText(float f) { return fmt::format("{}", f); }
    static std::string itemText(ID<unsigned long, 0> id) { return std::to_string(id.getValue()); }
    static std::string itemText(const EntityList::Entry& e) {
        // Doubled braces are fmt's escape for a single one; an entry reads like {'edge', 2001}.
        return fmt::format("{{'{}', {}}}", e.isEdge != 0 ? "edge" : "node", e.id);
    }

    // A deque keeps its elements in place while it grows at the end, so vectors handed out earlier
    // stay where the embeddings expect them.
    std::deque<std::vector<float>> _floats;
};

// The Arrow type of each (wire type, kind) pair, as ArrowReadBack's typeText writes it.
const std::map<std::pair<uint32_t, uint8_t>, std::string> expectedTypes = {
    {{0, 0}, "L"}, {{0, 1}, "L?"}, {{0, 2}, "L"}, {{0, 3}, "L?"},
    {{1, 0}, "l"}, {{1, 1}, "l?"}, {{1, 2}, "l"}, {{1, 3}, "l?"},
    {{2, 0}, "g"}, {{2, 1}, "g?"}, {{2, 2}, "g"}, {{2, 3}, "g?"},
    {{3, 0}, "u"}, {{3, 1}, "u?"}, {{3, 2}, "u"}, {{3, 3}, "u?"},
    {{4, 0}, "b"}, {{4, 1}, "b?"}, {{4, 2}, "b"}, {{4, 3}, "b?"},
    {{5, 0}, "+l<item:L?>"},
    {{6, 0}, "+l<item:f?>"}, {{6, 1}, "+l?<item:f?>"}, {{6, 2}, "+l<item:f?>"}, {{6, 3}, "+l?<item:f?>"},
    {{7, 0}, "+l<item:+s?<type:u?,id:L?>>"},
    {{8, 0}, "u"},
    {{11, 0}, "L"}, {{12, 0}, "L"}, {{13, 0}, "L"}, {{14, 0}, "L"}, {{15, 0}, "L"}, {{16, 0}, "L"},
    {{18, 0}, "L"},
    {{19, 2}, "n?"},
};

// The initializers read both counters when an object is made, so declaring one takes a snapshot.
struct LiveNodes {
    int64_t arrays = liveArrowArrayNodes();
    int64_t schemas = liveArrowSchemaNodes();
};

// Exports `column` as `rows` rows and checks type, rows and release against the expectations.
void checkExport(Column& column, size_t rows, const std::string& type, const std::vector<std::string>& expected) {
    const LiveNodes before;
    ArrowSchema schema;
    exportSchema(columnField(column.getKind(), "c"), &schema);
    ArrowArray array;
    exportColumn(&column, rows, &array);
    EXPECT_EQ(std::string(schema.name), "c");
    EXPECT_EQ(typeText(schema), type);
    EXPECT_EQ(array.length, static_cast<int64_t>(rows));
    EXPECT_EQ(array.offset, 0);
    EXPECT_EQ(rowTexts(schema, array), expected);
    // Shows that the counter moves at all; without this the equality after the release would also
    // hold for a counter that stands still.
    EXPECT_GT(liveArrowArrayNodes(), before.arrays);
    array.release(&array);
    schema.release(&schema);
    // In the C Data Interface a null release marks a structure as released, so a consumer can tell
    // that it must not release it again.
    EXPECT_EQ(array.release, nullptr);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(liveArrowArrayNodes(), before.arrays) << "array nodes left unreleased";
    EXPECT_EQ(liveArrowSchemaNodes(), before.schemas) << "schema nodes left unreleased";
}

TEST(ArrowColumnExport, HandlesExactlyTheDecodedClasses) {
    // The sizes reveal entries too many or too few; a wire case whose pair is missing makes `at`
    // throw in the next test.
    EXPECT_EQ(expectedTypes.size(), net::proto::AcceptedWireColumns::size);
    // Pins the number itself, so a class added to both sides still has to be acknowledged here.
    EXPECT_EQ(expectedTypes.size(), 35u);
}

TEST(ArrowColumnExport, EveryClassHasItsTypeRowsValidityAndOneRelease) {
    net::proto::test::forEachWireCase([]<class W>() {
        using C = typename W::Column;
        const std::string type = expectedTypes.at({W::type, W::kind});
        // 70 rows: a validity bitmap of two words, bools packed in whole bytes and a remainder.
        for (const size_t rows : {size_t{0}, size_t{1}, size_t{70}}) {
            // Two constants suffice for both forms of an optional one: number 0 holds a value,
            // number 1 is null.
            for (const size_t constant : {size_t{0}, size_t{1}}) {
                // Vector columns do not depend on the constant, so a second pass would repeat the
                // first.
                if (C::containerKind == ContainerKind::Vector && constant == 1) {
                    continue;
                }
                SCOPED_TRACE(::testing::Message() << "type " << W::type << ", kind " << int{W::kind} << ", " << rows
                                                  << " rows, constant " << constant);
                // Declared before the column and so destroyed after it, because the samples own
                // the floats of its embeddings.
                Samples samples;
                const std::unique_ptr<C> column = samples.column<C>(rows, constant);
                // The expected texts are complete before checkExport starts, since arguments are
                // evaluated first; the export inside may leave the column empty.
                checkExport(*column, rows, type, Samples::texts(*column, rows));
            }
        }
    });
}

TEST(ArrowColumnExport, WordColumnsHandTheirStorageOverWithoutACopy) {
    ColumnVector<long> longs;
    longs.getValues() = {5, -6, 7};
    // The addresses are noted now because the vectors are empty after the export.
    const long* longData = longs.getValues().data();
    ColumnVector<ID<unsigned long, 1>> ids;
    ids.getValues() = {ID<unsigned long, 1>(9)};
    const auto* idData = ids.getValues().data();
    ArrowArray longArray;
    ArrowArray idArray;
    exportColumn(&longs, 3, &longArray);
    exportColumn(&ids, 1, &idArray);
    // Buffer 0 of a primitive array is the validity bitmap and buffer 1 the values; equal
    // addresses prove that nothing was copied.
    EXPECT_EQ(longArray.buffers[1], longData);
    EXPECT_EQ(idArray.buffers[1], idData);
    // Without nulls Arrow allows the bitmap to be left out.
    EXPECT_EQ(longArray.buffers[0], nullptr);
    EXPECT_TRUE(longs.getValues().empty());
    EXPECT_TRUE(ids.getValues().empty());
    longArray.release(&longArray);
    idArray.release(&idArray);
}

TEST(ArrowColumnExport, HandedOverStorageGoesToTheRecyclerAtTheRelease) {
    auto recycler = std::make_shared<StorageRecycler>();
    ColumnVector<double> doubles;
    // Exactly as many bytes as the recycler's minimum, so the storage is just large enough to be
    // kept.
    doubles.getValues().assign(StorageRecycler::minSpareBytes / sizeof(double), 1.5);
    // Also serves as the row count below, so it has to equal the size: a column with fewer values
    // than rows is refused.
    const size_t capacity = doubles.getValues().capacity();
    ArrowArray array;
    exportColumn(&doubles, capacity, &array, recycler);
    // Nothing is spare yet: the array still reads from the storage.
    EXPECT_EQ(recycler->spareCount(), 0u);
    array.release(&array);
    EXPECT_EQ(recycler->spareCount(), 1u);
    EXPECT_EQ(recycler->spareBytes(), capacity * sizeof(double));
}

TEST(ArrowColumnExport, PackedOffsetsAndValuesGoToTheRecyclerAtTheRelease) {
    auto recycler = std::make_shared<StorageRecycler>();
    // Four bytes of offsets per row reach the recycler's minimum; the eight-byte values reach
    // twice that.
    const size_t rows = StorageRecycler::minSpareBytes / sizeof(int32_t);
    PackedColumn texts;
    // All offsets are 0, so the rows are empty texts. The values have no bytes but a reserved
    // capacity, and it is capacity that the recycler counts.
    texts.offsets.assign(rows + 1, 0);
    texts.values.reserve(StorageRecycler::minSpareBytes);
    PackedColumn longs;
    longs.values.assign(rows * sizeof(long), '\0');
    // One bit per row makes rows / 8 bytes, a thirty-second of the minimum, so this storage is
    // dropped rather than kept.
    longs.validity.assign(rows / 64, ~uint64_t{0});
    const size_t textBytes = texts.offsets.capacity() * sizeof(int32_t) + texts.values.capacity();
    const size_t longBytes = longs.values.capacity();
    ArrowArray textArray;
    ArrowArray longArray;
    exportPackedColumn(ColumnVector<std::string>().getKind(), texts, rows, &textArray, recycler);
    exportPackedColumn(ColumnVector<std::optional<long>>().getKind(), longs, rows, &longArray, recycler);
    EXPECT_EQ(recycler->spareCount(), 0u);
    textArray.release(&textArray);
    // One spare is the offsets, the other the text bytes.
    EXPECT_EQ(recycler->spareCount(), 2u);
    EXPECT_EQ(recycler->spareBytes(), textBytes);
    longArray.release(&longArray);
    EXPECT_EQ(recycler->spareCount(), 3u) << "the validity words are below the size kept";
    EXPECT_EQ(recycler->spareBytes(), textBytes + longBytes);
}

TEST(ArrowColumnExport, CopiedValuesAreWrittenIntoRecycledStorageThatGoesBackAtTheRelease) {
    auto recycler = std::make_shared<StorageRecycler>();
    const size_t rows = StorageRecycler::minSpareBytes / sizeof(int32_t);
    std::vector<double> spare;
    // Room for `rows` doubles is what the export of the constant needs, so this spare fits it.
    spare.reserve(rows);
    const double* place = spare.data();
    recycler->giveBack(std::move(spare));
    ColumnConst<double> number;
    number.set(2.5);
    ArrowArray numbers;
    exportColumn(&number, rows, &numbers, recycler);
    // The only spare is in use by the array, so the text export below has to find storage
    // elsewhere.
    EXPECT_EQ(recycler->spareCount(), 0u);
    EXPECT_EQ(numbers.buffers[1], place);
    const auto* values = static_cast<const double*>(numbers.buffers[1]);
    EXPECT_EQ(values[0], 2.5);
    EXPECT_EQ(values[rows - 1], 2.5);

    ColumnConst<std::string> text;
    // Eight bytes per text put row r at offset 8 * r, which gives the last offset and the place of
    // the last text.
    text.set(std::string("eightchr"));
    ArrowArray texts;
    exportColumn(&text, rows, &texts, recycler);
    const auto* offsets = static_cast<const int32_t*>(texts.buffers[1]);
    EXPECT_EQ(offsets[rows], static_cast<int32_t>(8 * rows));
    EXPECT_EQ(std::string_view(static_cast<const char*>(texts.buffers[2]) + 8 * (rows - 1), 8), "eightchr");
    numbers.release(&numbers);
    EXPECT_EQ(recycler->spareCount(), 1u);
    texts.release(&texts);
    EXPECT_EQ(recycler->spareCount(), 3u) << "the texts' offsets and bytes";
    ArrowArray again;
    // Exporting a constant leaves its value in the column, so the same column can be exported
    // again.
    exportColumn(&number, rows, &again, recycler);
    EXPECT_EQ(again.buffers[1], place) << "the next export writes into the storage given back";
    again.release(&again);
}

TEST(ArrowColumnExport, NullConstantsHaveNoBuffersAndNullOptionalConstantsOnlyNulls) {
    ColumnConst<PropertyNull> nulls;
    ArrowArray array;
    exportColumn(&nulls, 4, &array);
    // Arrow's null type has no buffers, not even a bitmap, so the null count alone tells that the
    // rows are null.
    EXPECT_EQ(array.n_buffers, 0);
    EXPECT_EQ(array.null_count, 4);
    array.release(&array);

    ColumnConst<std::optional<double>> none;
    none.set(std::nullopt);
    checkExport(none, 3, "g?", {"null", "null", "null"});
    ColumnConst<std::optional<std::string>> text;
    text.set(std::string("ab"));
    // The type stays nullable although no row is null: it follows from the column's class, not
    // from its value.
    checkExport(text, 2, "u?", {"'ab'", "'ab'"});
}

TEST(ArrowColumnExport, RefusesWhatArrowCannotCarry) {
    ColumnVector<long> shortColumn;
    shortColumn.getValues() = {1, 2};
    ArrowArray array;
    EXPECT_THROW_MSG(exportColumn(&shortColumn, 3, &array), KorvelException,
                     "A batch column holds 2 rows where the batch has 3");
    ColumnVector<ValueType> types;
    // The type without a name stands second, so the refusal comes after a value that is fine.
    types.getValues() = {ValueType::Int64, static_cast<ValueType>(7)};
    EXPECT_THROW_MSG(exportColumn(&types, 2, &array), KorvelException, "Value type 7 has no name");
    ColumnVector<std::string_view> views;
    // Refused for its class even with 0 rows, before any value could matter.
    EXPECT_ASSERTION(exportColumn(&views, 0, &array), "known", "net/korvel_proto_common/ArrowColumnExport.cpp",
                     "No Arrow type for the column class db::ColumnVector<std::basic_string_view<char> >");
    // The refused exports gave no array to release, so a node they left behind would show here.
    EXPECT_EQ(liveArrowArrayNodes(), 0);
}

TEST(ArrowColumnExport, BatchIsAStructOfItsColumnsAndChildrenMayBeMovedOut) {
    DataframeManager manager;
    Dataframe df;
    ColumnVector<long> numbers;
    numbers.getValues() = {1, 2, 3};
    ColumnConst<std::string> label;
    label.set("x");
    // rename keeps a view, so the text lives in a local while the schema is built from it.
    const std::string name = "n";
    NamedColumn* named = NamedColumn::create(&manager, &numbers, manager.allocTag());
    named->rename(name);
    df.addColumn(named);
    // Left without a name on purpose: it has tag 1 and appears as $1 in the schema.
    df.addColumn(NamedColumn::create(&manager, &label, manager.allocTag()));

    ArrowSchema schema;
    exportSchema(resultField(df), &schema);
    EXPECT_EQ(typeText(schema), "+s<n:l,$1:u>");
    ArrowArray batch;
    exportBatch(df, nullptr, &batch);
    // The constant has one value but is repeated to the three rows of the longest column.
    EXPECT_EQ(rowTexts(schema, batch), (std::vector<std::string>{"{1, 'x'}", "{2, 'x'}", "{3, 'x'}"}));

    // A consumer may take a child and release it after its parent.
    ArrowArray taken = *batch.children[1];
    // Marks the child as moved out, so the parent's release passes over it; otherwise `taken`
    // would be released a second time.
    batch.children[1]->release = nullptr;
    batch.release(&batch);
    // The struct and the number column are gone, and the string column that was taken is the one
    // node left.
    EXPECT_EQ(liveArrowArrayNodes(), 1);
    taken.release(&taken);
    schema.release(&schema);
    EXPECT_EQ(liveArrowArrayNodes(), 0);
    EXPECT_EQ(liveArrowSchemaNodes(), 0);
}

}  // namespace
}  // namespace db::arrow::test

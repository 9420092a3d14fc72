// Diagnostic texts of values and columns.
#include "errors/KorvelException.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/ListByteBuffer.h"
#include "storage/columns/ListElementViewBuffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

namespace {

using namespace db;

// Each test fills a column, captures what its dump() writes into a string stream and compares the
// whole text, so a changed space or newline fails. dumpOf does the capturing, and header builds
// the two opening lines of a vector column, which contain the column's address and so must come
// from the very object dumped. Constants, masks, sets and string tables have openings of their own
// or none, so their expected texts are spelled out. For list values, ListWriter lays out tagged
// records and the views over them, and must outlive the lists it returns.
template <class C>
std::string dumpOf(const C& column) {
    std::ostringstream out;
    column.dump(out);
    return out.str();
}

std::string header(const Column& column, size_t rows) {
    return fmt::format("Vec, sz={}\n@{}\n", rows, fmt::ptr(&column));
}

TEST(DebugDump, VectorOfLongWritesNegativeValuesAsUnsigned) {
    ColumnVector<long> column;
    column.getValues() = {5, -1};
    // The signed value is converted to 64-bit unsigned before printing, so -1 becomes 2^64 - 1.
    EXPECT_EQ(dumpOf(column), header(column, 2) + "5\n18446744073709551615\n");
    // header() formats the address with fmt::ptr; this check pins the 0x prefix independently of
    // it.
    EXPECT_TRUE(dumpOf(column).find("\n@0x") != std::string::npos);
}

TEST(DebugDump, OptionalDoubleIsTruncatedOrNull) {
    ColumnVector<std::optional<double>> column;
    column.getValues() = {2.9, std::nullopt};
    EXPECT_EQ(dumpOf(column), header(column, 2) + "2\nnull\n");
}

TEST(DebugDump, DoublesOutsideTheUnsignedRangeHaveAFixedText) {
    ColumnVector<double> column;
    column.getValues() = {3.75, -1.5, std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300};
    // Casting an out-of-range double to an integer is undefined in C++, so these texts must come
    // from explicit handling. -1.5 truncates to -1 and wraps to 2^64 - 1, NaN gives 0, 1e300 is
    // held at the unsigned maximum, and -1e300 gives 2^63, the bits of the lowest signed 64-bit
    // value.
    EXPECT_EQ(dumpOf(column), header(column, 5) + "3\n18446744073709551615\n0\n18446744073709551615\n9223372036854775808\n");
}

TEST(DebugDump, ValuesWithoutTextWriteOnlyTheHeader) {
    const float floats[] = {1, 2};
    ColumnVector<std::span<const float>> embeddings;
    embeddings.getValues().assign(3, std::span<const float>(floats));
    EXPECT_EQ(dumpOf(embeddings), header(embeddings, 3));
    ColumnVector<EntityList> entities;
    entities.getValues().resize(2);
    EXPECT_EQ(dumpOf(entities), header(entities, 2));
}

TEST(DebugDump, ScalarValueTexts) {
    ColumnVector<ID<unsigned short, 4>> ids;
    ids.getValues() = {ID<unsigned short, 4>(3), ID<unsigned short, 4>()};
    // A default-constructed ID prints as 65535, the largest unsigned short.
    EXPECT_EQ(dumpOf(ids), header(ids, 2) + "3\n65535\n");
    ColumnVector<PropertyType> types;
    types.getValues() = {PropertyType{12, 0xFFFF}};
    EXPECT_EQ(dumpOf(types), header(types, 1) + "12\n");
    ColumnVector<std::optional<CustomBool>> bools;
    bools.getValues() = {CustomBool(true), std::nullopt, CustomBool(false)};
    EXPECT_EQ(dumpOf(bools), header(bools, 3) + "1\nnull\n0\n");
    ColumnVector<ValueType> valueTypes;
    valueTypes.getValues() = {ValueType::Embedding};
    EXPECT_EQ(dumpOf(valueTypes), header(valueTypes, 1) + "6\n");
    ColumnVector<const Change*> changes;
    changes.getValues() = {nullptr};
    EXPECT_EQ(dumpOf(changes), header(changes, 1) + "0\n");
}

TEST(DebugDump, ConstantsWriteOnlyTheirValue) {
    ColumnConst<std::string> text;
    text.set("abc");
    EXPECT_EQ(dumpOf(text), "abc\n");
    // The second dump shows that clear() on a constant leaves its value in place.
    text.clear();
    EXPECT_EQ(dumpOf(text), "abc\n");
    EXPECT_EQ(dumpOf(ColumnConst<PropertyNull>()), "null\n");
    EXPECT_EQ(dumpOf(ColumnConst<std::optional<std::string_view>>()), "null\n");
}

TEST(DebugDump, MaskSetAndStringTableHeaders) {
    ColumnMask mask;
    mask.getValues() = {1, 0, 1};
    EXPECT_EQ(dumpOf(mask), "ColumnMask of size=3\n1\n0\n1\n");
    ColumnSet<ID<unsigned long, 2>> set;
    set.getValues().insert(ID<unsigned long, 2>(9));
    EXPECT_EQ(dumpOf(set), "ColumnSet of size=1\n9\n");
    ColumnVector<std::string> a, b;
    a.getValues() = {"1", "2", "3", "4"};
    ColumnStringTable table;
    // The columns differ in length: the table reports the 4 rows of a, although b is empty.
    table.getColumns() = {&a, &b};
    EXPECT_EQ(dumpOf(table), "ColumnStringTable(fields=2, rows=4)");
}

// Forms lists the way a writer of list values does: element records first, then adjacent views.
class ListWriter {
public:
    template <class T>
    ListElementView element(ListBufferTypeTag tag, const T& value) {
        // A record is one tag byte followed by the value's bytes, 9 for an 8-byte long. Reserving
        // first keeps the two together.
        _bytes.reserveContiguous(1 + sizeof(T));
        return _bytes.write(tag, value);
    }

    ListView list(std::initializer_list<ListElementView> elements) {
        _views.reserveContiguous(elements.size());
        // Read after the reservation, which may change where the next view goes, and before the
        // writes, which advance it.
        const ListElementView* first = _views.nextPtr();
        for (ListElementView element : elements) {
            _views.write(element);
        }
        return ListView{first, elements.size()};
    }

private:
    ListByteBuffer<4096> _bytes;
    ListElementViewBuffer<4096> _views;
};

TEST(DebugDump, NestedListsAreWrittenInline) {
    ListWriter writer;
    const ListView inner = writer.list({writer.element(ListBufferTypeTag::Int64, 2L),
                                        writer.element(ListBufferTypeTag::UInt64, 3UL)});
    // The arguments are evaluated before this call's body runs, so the views of the nested empty
    // list are finished before the outer ones are reserved and cannot split them.
    const ListView outer = writer.list({writer.element(ListBufferTypeTag::Int64, 1L),
                                        writer.element(ListBufferTypeTag::List, inner),
                                        writer.element(ListBufferTypeTag::StringView, std::string_view("abc")),
                                        writer.element(ListBufferTypeTag::Double, 2.5),
                                        writer.element(ListBufferTypeTag::Bool, CustomBool(true)),
                                        writer.element(ListBufferTypeTag::List, writer.list({}))});
    ColumnVector<ListView> column;
    column.getValues() = {outer, writer.list({})};
    EXPECT_EQ(dumpOf(column), header(column, 2) + "[1, [2, 3], abc, 2, 1, []]\n[]\n");

    std::ostringstream single;
    DebugDump::dump(single, writer.element(ListBufferTypeTag::List, inner), false);
    EXPECT_EQ(single.str(), "[2, 3]\n");
}

TEST(DebugDump, UnknownTagFailsAfterTheTextBeforeIt) {
    ListWriter writer;
    ListElementView bad = writer.element(ListBufferTypeTag::Int64, 7L);
    // The tag is the record's first byte. The view points at the record, so the copy of bad put
    // into the list below sees the changed tag too.
    const_cast<uint8_t*>(bad.record)[0] = 7;
    const ListView list = writer.list({writer.element(ListBufferTypeTag::Int64, 1L), bad});
    std::ostringstream out;
    try {
        DebugDump::dump(out, list);
        FAIL() << "no exception";
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(), "Unknown ListBufferTypeTag.");
    }
    // Elements are written as they are visited, so the first one and its separator are already in
    // the stream when the second throws.
    EXPECT_EQ(out.str(), "[1, ");
}

}  // namespace

/*
 * Checks how a Dataframe treats its columns as one table: row counts, shape, appending, copying,
 * naming and dumping. The fixture creates columns on the heap and wraps each in a NamedColumn
 * under a new tag, and the dataframe refers to them by position. Tests keep the raw column
 * pointers and read the results through them after calling the dataframe. Vectors carry the rows,
 * while a constant counts as a single value that is stretched to the row count where needed.
 */
#include "storage/columns/ColumnTypes.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

#include "ColumnAssertions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace db;

constexpr const char* kDataframeSource = "storage/dataframe/Dataframe.cpp";

// Columns on the heap, each added to `df` under a fresh tag of `manager`.
class DataframeTest : public ::testing::Test {
public:
    // Columns take their position in the dataframe from the order of these calls, and the tests
    // pair source and destination columns by that position.
    template <class C>
    C* add(Dataframe& df, std::string_view name = "") {
        auto column = std::make_unique<C>();
        C* raw = column.get();
        // The fixture keeps the column alive until the test ends, so the returned pointer stays
        // valid even after the dataframe it was added to is gone.
        owned.push_back(std::move(column));
        // Names belong to the tag, not to the NamedColumn. A new tag for each column keeps the
        // rename below from changing the name of an earlier one.
        NamedColumn* named = NamedColumn::create(&manager, raw, manager.allocTag());
        named->rename(name);
        df.addColumn(named);
        return raw;
    }

    template <class T>
    ColumnVector<T>* addVector(Dataframe& df, std::vector<T> values) {
        auto* column = add<ColumnVector<T>>(df);
        column->getValues() = std::move(values);
        return column;
    }

    template <class T>
    ColumnConst<T>* addConst(Dataframe& df, T value) {
        auto* column = add<ColumnConst<T>>(df);
        column->set(std::move(value));
        return column;
    }

    // Declared before the columns, so it is destroyed after them.
    DataframeManager manager;
    std::vector<std::unique_ptr<Column>> owned;
};

// With no columns, every operation has to be a harmless no-op: zero rows, rectangular, the same
// shape as another empty dataframe, and a dump that writes not even a line break.
TEST_F(DataframeTest, EmptyDataframe) {
    Dataframe a, b;
    EXPECT_EQ(a.getLogicalRowCount(), 0u);
    EXPECT_TRUE(a.isRectangular());
    EXPECT_TRUE(a.hasSameShape(&b));
    a.append(&b);
    a.clear();
    std::ostringstream out;
    a.dump(out);
    EXPECT_EQ(out.str(), "");
}

TEST_F(DataframeTest, LogicalRowCountAndRectangularityWithConstants) {
    Dataframe df;
    addVector<long>(df, {1, 2, 3});
    auto* constant = addConst<long>(df, 9);
    EXPECT_EQ(df.getLogicalRowCount(), 3u);
    EXPECT_TRUE(df.isRectangular());
    // Even an emptied constant does not pull the row count down; the vector's three rows decide
    // it.
    constant->clear();
    EXPECT_EQ(df.getLogicalRowCount(), 3u);

    Dataframe constantsOnly;
    addConst<double>(constantsOnly, 1.5);
    addConst<std::string>(constantsOnly, "x");
    // With no vector to set the length, constants make up one row.
    EXPECT_EQ(constantsOnly.getLogicalRowCount(), 1u);
    EXPECT_TRUE(constantsOnly.isRectangular());

    Dataframe ragged;
    addVector<long>(ragged, {1, 2, 3});
    addConst<long>(ragged, 4);
    addVector<double>(ragged, {1, 2});
    // The two vectors have 3 and 2 rows. The constant between them plays no part in the check.
    EXPECT_FALSE(ragged.isRectangular());
}

TEST_F(DataframeTest, ClearEmptiesColumnsAndKeepsThem) {
    Dataframe df;
    auto* vec = addVector<long>(df, {1, 2});
    auto* constant = addConst<long>(df, 5);
    df.clear();
    EXPECT_EQ(df.size(), 2u);
    EXPECT_EQ(vec->size(), 0u);
    EXPECT_EQ(constant->size(), 0u);
    EXPECT_EQ(df.getLogicalRowCount(), 0u);
}

// Row counts are left out of the comparison: 1 and 0 rows match 3 and 1. What must agree is the
// number of columns and, at each position, both the container and the value type.
TEST_F(DataframeTest, SameShapeComparesKindCodesByPosition) {
    Dataframe a, sameKinds, otherKind, shorter;
    addVector<long>(a, {1});
    addVector<double>(a, {});
    addVector<long>(sameKinds, {1, 2, 3});
    addVector<double>(sameKinds, {4});
    addVector<long>(otherKind, {});
    // The value type matches the vector of doubles at this position, but the container does not.
    add<ColumnConst<double>>(otherKind);
    addVector<long>(shorter, {});
    EXPECT_TRUE(a.hasSameShape(&sameKinds));
    EXPECT_FALSE(a.hasSameShape(&otherKind));
    EXPECT_FALSE(a.hasSameShape(&shorter));
}

TEST_F(DataframeTest, AppendVectorsConstantsAndShortVectors) {
    Dataframe dst, src;
    auto* dstLong = addVector<long>(dst, {1, 2});
    auto* dstFromConst = addVector<long>(dst, {10, 20});
    auto* dstShort = addVector<std::string>(dst, {"a", "b"});
    addVector<long>(src, {3, 4, 5});
    addConst<long>(src, 7);
    addVector<std::string>(src, {"c"});

    // The source has three logical rows, so each destination column grows by three. The constant 7
    // is written three times, and the one-row text column is filled up with two empty strings.
    dst.append(&src);

    EXPECT_EQ(dstLong->getValues(), (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(dstFromConst->getValues(), (std::vector<long>{10, 20, 7, 7, 7}));
    EXPECT_EQ(dstShort->getValues(), (std::vector<std::string>{"a", "b", "c", "", ""}));
}

TEST_F(DataframeTest, AppendFillsFromTheLongestDestinationColumn) {
    Dataframe dst, src;
    auto* shortDst = addVector<double>(dst, {1.0});
    addVector<double>(dst, {1.0, 2.0, 3.0});
    addVector<double>(src, {9.0});
    addVector<double>(src, {4.0});
    // The destination has three rows, set by its second column. The short column is first filled
    // up to them with 0.0, so that 9.0 lands in row 3 beside the 4.0 of the other column.
    dst.append(&src);
    EXPECT_EQ(shortDst->getValues(), (std::vector<double>{1.0, 0.0, 0.0, 9.0}));
}

TEST_F(DataframeTest, AppendingADataframeToItselfRepeatsItsRows) {
    // Each vector is full, so growing it moves its values. The short column repeats its value and
    // the default values that fill it up to the dataframe's row count.
    Dataframe df;
    auto* numbers = addVector<long>(df, {1, 2, 3});
    auto* texts = addVector<std::string>(df, {"a", std::string(40, 'b'), "c"});
    auto* shortColumn = addVector<double>(df, {1.5});
    // Precondition of the test: with spare capacity the append would not have to move the values
    // it is reading.
    ASSERT_EQ(numbers->getValues().capacity(), 3u);

    df.append(&df);

    EXPECT_EQ(numbers->getValues(), (std::vector<long>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(texts->getValues(),
              (std::vector<std::string>{"a", std::string(40, 'b'), "c", "a", std::string(40, 'b'), "c"}));
    EXPECT_EQ(shortColumn->getValues(), (std::vector<double>{1.5, 0.0, 0.0, 1.5, 0.0, 0.0}));
    EXPECT_EQ(df.getLogicalRowCount(), 6u);
}

// Columns are paired by position, so the counts must agree. The message gives the source's size
// first, then the destination's.
TEST_F(DataframeTest, AppendOfDifferentColumnCountsNamesBothSizes) {
    Dataframe dst, src;
    for (int i = 0; i < 3; ++i) addVector<long>(dst, {});
    for (int i = 0; i < 2; ++i) addVector<long>(src, {});
    EXPECT_TRUE(columns_test::failsAssertion([&] { dst.append(&src); }, kDataframeSource,
                                             "this->size() == other->size()",
                                             "Attempted to append a Dataframe of size 2 to a Dataframe of size 3."));
}

TEST_F(DataframeTest, AppendIntoAConstantOrAnotherClassFailsOnTheDestination) {
    Dataframe dst, src;
    // Appending needs a vector to grow, so a constant is refused as destination even though the
    // value types agree.
    add<ColumnConst<long>>(dst);
    addVector<long>(src, {1});
    EXPECT_TRUE(columns_test::failsAssertion([&] { dst.append(&src); }, kDataframeSource, "dstVec",
                                             "Invalid destination vector to append."));

    // The destination must be a vector of the source's own value type. A long is not converted to
    // double, not even from a constant.
    Dataframe dstDouble, srcLong;
    addVector<double>(dstDouble, {});
    addConst<long>(srcLong, 1);
    EXPECT_TRUE(columns_test::failsAssertion([&] { dstDouble.append(&srcLong); }, kDataframeSource, "dstVec",
                                             "Invalid destination vector to append."));
}

// Appends a single column of the given class and returns the message of the failure, or a marker
// text if nothing was thrown, so that the caller can compare plain strings. Exceptions of other
// types pass through and fail the test.
template <class SourceColumn>
std::string appendFailure(DataframeTest& fixture, Dataframe& dst) {
    Dataframe src;
    fixture.template add<SourceColumn>(src);
    try {
        dst.append(&src);
    } catch (const FatalException& e) {
        return e.what();
    }
    return "<no FatalException>";
}

// The destination is a vector of longs throughout, but the expected messages name the source's
// class, so the source is what gets rejected.
TEST_F(DataframeTest, AppendRejectsUnsupportedSources) {
    Dataframe dst;
    addVector<long>(dst, {});
    const std::string prefix = "Unsupported unary operation on column of type ";
    // The expected names use the spelling of GCC and libstdc++, such as std::__cxx11::basic_string
    // and "long unsigned int". Another toolchain may spell them differently.
    EXPECT_EQ(appendFailure<ColumnVector<std::span<const float>>>(*this, dst),
              prefix + "db::ColumnVector<std::span<const float> >");
    EXPECT_EQ(appendFailure<ColumnVector<std::optional<std::string>>>(*this, dst),
              prefix + "db::ColumnVector<std::optional<std::__cxx11::basic_string<char> > >");
    EXPECT_EQ(appendFailure<ColumnConst<PropertyNull>>(*this, dst), prefix + "db::ColumnConst<db::PropertyNull>");
    EXPECT_EQ(appendFailure<ColumnMask>(*this, dst), prefix + "db::ColumnMask");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // template argument list.
    EXPECT_EQ((appendFailure<ColumnSet<ID<unsigned long, 1>>>(*this, dst)),
              prefix + "db::ColumnSet<db::ID<long unsigned int, 1> >");
    // A string table is turned down with a message of its own, which does not name the type.
    EXPECT_EQ(appendFailure<ColumnStringTable>(*this, dst), "Unknown container kind");
}

TEST_F(DataframeTest, CopyFromPairsColumnsOverTheSmallerSize) {
    Dataframe dst, src;
    auto* a = addVector<long>(dst, {0});
    auto* b = addVector<long>(dst, {42});
    addVector<long>(src, {1, 2, 3, 4});
    // Unlike append, copying accepts different column counts. One source column pairs with the
    // first destination column, which grows from one row to four, and the second keeps its 42.
    dst.copyFrom(&src);
    EXPECT_EQ(a->getValues(), (std::vector<long>{1, 2, 3, 4}));
    EXPECT_EQ(b->getValues(), (std::vector<long>{42}));
    // Rows 1 and 2 of the source replace the whole column, so the four values of the previous copy
    // shrink to {2, 3}.
    dst.copyFromLine(&src, 1, 2);
    EXPECT_EQ(a->getValues(), (std::vector<long>{2, 3}));
}

TEST_F(DataframeTest, NamesAndTags) {
    DataframeManager fresh;
    ColumnVector<long> column;
    // Tags may be chosen by hand and in any order, and several NamedColumns may wrap the same
    // column.
    NamedColumn* fifth = NamedColumn::create(&fresh, &column, 5);
    NamedColumn* first = NamedColumn::create(&fresh, &column, 0);
    EXPECT_EQ(fifth->getName(), "");
    fifth->rename("five");
    EXPECT_EQ(fifth->getName(), "five");
    EXPECT_EQ(first->getName(), "");
    // Using tags 5 and 0 by hand does not advance the counter, so the first allocated tag is again
    // 0. Code that mixes both ways can end up sharing a tag, and with it a name.
    EXPECT_EQ(fresh.allocTag(), 0u);
    EXPECT_EQ(fresh.allocTag(), 1u);

    Dataframe df;
    NamedColumn* again = NamedColumn::create(&fresh, &column, 5);
    df.addColumn(fifth);
    df.addColumn(again);
    EXPECT_EQ(df.size(), 2u);
    // This object was created after the rename and was never named itself; it reads the name
    // through the shared tag 5.
    EXPECT_EQ(again->getName(), "five");
}

TEST_F(DataframeTest, DumpLaysColumnsSideBySide) {
    Dataframe df;
    auto* a = add<ColumnVector<unsigned long>>(df, "a");
    a->getValues() = {7};
    auto* b = add<ColumnStringTable>(df, "b");
    // Gives the two field columns a dataframe to be added to, so that they do not show up as
    // columns of the dumped one.
    Dataframe scratch;
    auto* f1 = add<ColumnVector<std::string>>(scratch);
    auto* f2 = add<ColumnVector<std::string>>(scratch);
    f1->getValues() = {"w", "x", "y", "z"};
    b->getColumns() = {f1, f2};

    std::ostringstream out;
    df.dump(out);
    // The lines are the tags with names, the kinds with sizes, the addresses, and then the values.
    // A string table shows its counts in the second line and a placeholder below, and its four
    // rows add no lines: the one value of the vector gives one value line.
    EXPECT_EQ(out.str(), fmt::format("Column $0[a]\tColumn $1[b]\t\n"
                                     "Vec, sz=1\tColumnStringTable(fields=2, rows=4)\t\n"
                                     "@{}\t_\t\n"
                                     "7\t_\t\n",
                                     static_cast<const void*>(a)));
}

}  // namespace

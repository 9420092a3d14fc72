// Vector and constant columns: copying between columns, class checks and emptiness.
#include "ColumnAssertions.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace db;
using columns_test::failsAssertion;

// The values are moved in, so the column takes over the storage of the vector it is given. The
// growth check on a one-element column below starts from that small storage.
ColumnVector<long> vectorOf(std::vector<long> values) {
    ColumnVector<long> column;
    column.getValues() = std::move(values);
    return column;
}

TEST(ColumnVector, AssignCopiesAndReusesCapacity) {
    const ColumnVector<long> source = vectorOf({1, 2, 3});
    ColumnVector<long> target;
    target.getValues().reserve(8);
    // The address is compared after the assignment: eight reserved slots hold three values, so the
    // buffer must stay the same.
    const long* storage = target.getValues().data();
    target.assign(&source);
    EXPECT_EQ(target.getValues(), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(target.getValues().data(), storage);

    ColumnVector<long> small = vectorOf({9});
    small.assign(&source);
    // A column that is too small grows to exactly the source's three values, with no spare room.
    EXPECT_EQ(small.getValues().capacity(), 3u);
}

TEST(ColumnVector, AssignToItselfKeepsStrings) {
    ColumnVector<std::string> column;
    // The first text is long enough to live on the heap, so freeing or moving it during
    // self-assignment would show up in the comparison.
    column.getValues() = {"a long text that is not stored inline", "b"};
    column.assign(&column);
    EXPECT_EQ(column.getValues(), (std::vector<std::string>{"a long text that is not stored inline", "b"}));
}

// The range is given as a start row and a row count, and it replaces the whole target: rows 2 to 4
// hold 12, 13 and 14, and the seven old values are gone.
TEST(ColumnVector, AssignFromLineCopiesTheRange) {
    const ColumnVector<long> source = vectorOf({10, 11, 12, 13, 14, 15});
    ColumnVector<long> target = vectorOf({1, 2, 3, 4, 5, 6, 7});
    target.assignFromLine(&source, 2, 3);
    EXPECT_EQ(target.getValues(), (std::vector<long>{12, 13, 14}));
    target.assignFromLine(&source, 3, 0);
    EXPECT_EQ(target.size(), 0u);
    // A start equal to the row count, 6, is still valid as long as no rows are asked for.
    target.assignFromLine(&source, 6, 0);
    EXPECT_EQ(target.size(), 0u);
}

// Source and target share their storage here. Clearing the target first would destroy "b" and "c"
// before they could be copied to the front.
TEST(ColumnVector, AssignFromLineOfItselfKeepsTheRange) {
    ColumnVector<std::string> column;
    column.getValues() = {"a", "b", "c", "d"};
    column.assignFromLine(&column, 1, 2);
    EXPECT_EQ(column.getValues(), (std::vector<std::string>{"b", "c"}));
}

TEST(ColumnVector, AssignFromLineBeyondTheSourceFailsUntouched) {
    const ColumnVector<long> source = vectorOf({10, 11, 12});
    ColumnVector<long> target = vectorOf({1});
    // The cases are a range ending one row too far, a start past the end with no rows, and a count
    // that overflows. In the last one 1 + SIZE_MAX wraps to 0, so comparing the sum with the row
    // count would accept it; the asserted condition subtracts instead. The expected message uses
    // the same wrapped sum and reads "rows 1 to 0".
    for (auto [start, count] : {std::pair<size_t, size_t>{2, 2}, {4, 0}, {1, SIZE_MAX}}) {
        EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(&source, start, count); },
                                   "storage/columns/ColumnVector.cpp",
                                   "startLine <= sourceRows && rowCount <= sourceRows - startLine",
                                   "ColumnVector::assignFromLine: rows " + std::to_string(start) + " to " +
                                       std::to_string(start + count) + " lie outside a column of 3 rows"));
    }
    EXPECT_EQ(target.getValues(), std::vector<long>{1});
}

TEST(ColumnVector, ClearKeepsCapacity) {
    ColumnVector<long> column;
    column.getValues().resize(1000000);
    column.clear();
    EXPECT_EQ(column.size(), 0u);
    // Clearing is meant for refilling, so the memory stays with the column. Releasing a column to
    // its pool is what frees it.
    EXPECT_GE(column.getValues().capacity(), 1000000u);
}

TEST(ColumnVector, ClassMismatchFailsAndLeavesTheTargetUntouched) {
    ColumnConst<long> constant;
    constant.set(5);
    const ColumnVector<unsigned long> otherType;
    ColumnVector<long> target = vectorOf({1, 2});
    // These are a constant of the same value type, a vector of another element type, and null.
    // Neither the container kind nor the element type alone is enough for a match.
    const Column* wrongSources[] = {&constant, &otherType, nullptr};
    for (const Column* source : wrongSources) {
        EXPECT_TRUE(failsAssertion([&] { target.assign(source); }, "storage/columns/ColumnVector.cpp",
                                   "otherCol", "ColumnVector::assign: other is not a ColumnVector of the same type"));
        // An empty range at row 0 fits a source of any length, so the class check is the only one
        // that can fail here.
        EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(source, 0, 0); },
                                   "storage/columns/ColumnVector.cpp", "otherCol",
                                   "ColumnVector::assignFromLine: other is not a ColumnVector of the same type"));
    }
    EXPECT_EQ(target.getValues(), (std::vector<long>{1, 2}));
}

TEST(ColumnConst, EmptinessFollowsSetClearAndAssign) {
    ColumnConst<long> column;
    EXPECT_EQ(column.size(), 0u);
    column.set(5);
    EXPECT_EQ(column.size(), 1u);
    EXPECT_EQ(column.getValue(), 5);
    column.clear();
    EXPECT_EQ(column.size(), 0u);
    // Clearing marks the constant empty but leaves the old value readable, so callers must look at
    // the size before they trust the value.
    EXPECT_EQ(column.getValue(), 5);

    ColumnConst<long> target;
    target.set(9);
    // Assigning copies the value and the emptiness together: a target holding 9 becomes an empty
    // one holding 5.
    target.assign(&column);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(target.getValue(), 5);
}

// A null constant has size 1 without any call to set.
TEST(ColumnConst, NullConstantHoldsItsValueFromTheStart) {
    EXPECT_EQ(ColumnConst<PropertyNull>().size(), 1u);
}

// Emptiness is tracked apart from the value. An optional without a value still counts as a value
// that was set, so the column has one row.
TEST(ColumnConst, SettingAnEmptyOptionalMakesTheColumnNonEmpty) {
    ColumnConst<std::optional<double>> column;
    column.set(std::nullopt);
    EXPECT_EQ(column.size(), 1u);
    EXPECT_FALSE(column.getValue().has_value());
}

TEST(ColumnConst, AssignFromLineTakesTheValueWhateverTheRows) {
    ColumnConst<std::string> source;
    source.set("abc");
    // The source is empty but still holds "abc", which lets the test tell the source's emptiness
    // apart from its value.
    source.clear();
    ColumnConst<std::string> target;
    // Row 7 does not exist in a constant and is ignored. The row count decides the emptiness, so
    // one row makes the target non-empty although the source is empty; a plain assign would have
    // copied the emptiness.
    target.assignFromLine(&source, 7, 1);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.getValue(), "abc");

    // Zero rows make the target empty, yet the value is still taken over.
    target.assignFromLine(&source, 3, 0);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(target.getValue(), "abc");
}

TEST(ColumnConst, ClassMismatchFailsAndLeavesTheTargetUntouched) {
    const ColumnVector<long> vector = vectorOf({1});
    ColumnConst<long> target;
    target.set(3);
    const Column* wrongSources[] = {&vector, nullptr};
    for (const Column* source : wrongSources) {
        EXPECT_TRUE(failsAssertion([&] { target.assign(source); }, "storage/columns/ColumnConst.cpp", "otherCol",
                                   "ColumnConst::assign: other is not a ColumnConst of the same type"));
        EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(source, 0, 1); },
                                   "storage/columns/ColumnConst.cpp", "otherCol",
                                   "ColumnConst::assignFromLine: other is not a ColumnConst of the same type"));
    }
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.getValue(), 3);
}

}  // namespace

// Set, mask and string-table columns.
#include "ColumnAssertions.h"
#include "storage/columns/ColumnMask.h"
#include "storage/columns/ColumnSet.h"
#include "storage/columns/ColumnStringTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace db;
using columns_test::failsAssertion;

using NodeSet = ColumnSet<ID<unsigned long, 1>>;

// A target takes over a source only when both are the same template instantiation. Each rejected
// source must leave the target as it was.
TEST(ColumnSet, AssignCopiesTheSetOfTheSameClassOnly) {
    NodeSet source;
    source.getValues() = {ID<unsigned long, 1>(1), ID<unsigned long, 1>(2)};
    NodeSet target;
    target.assign(&source);
    EXPECT_EQ(target.getValues(), source.getValues());
    // Self-assignment has to keep both elements. Emptying the target before copying would lose
    // them, because source and target are the same object here.
    target.assign(&target);
    EXPECT_EQ(target.size(), 2u);

    // Only the second template argument differs from NodeSet. That still makes it a separate
    // class, so it is refused with the same message as a null source.
    const ColumnSet<ID<unsigned long, 2>> otherKind;
    const Column* wrongSources[] = {&otherKind, nullptr};
    for (const Column* wrong : wrongSources) {
        EXPECT_TRUE(failsAssertion([&] { target.assign(wrong); }, "storage/columns/ColumnSet.cpp", "otherCol",
                                   "ColumnSet::assign: other is not a ColumnSet of the same type"));
    }
    EXPECT_EQ(target.size(), 2u);
}

TEST(ColumnSet, AssignFromLineAlwaysFails) {
    NodeSet source;
    NodeSet target;
    // One element is put in first, so that a call which cleared the target before failing would
    // show in the size check below.
    target.getValues().insert(ID<unsigned long, 1>(4));
    EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(&source, 0, 0); }, "storage/columns/ColumnSet.cpp",
                               "false", "ColumnSet::assignFromLine: not implemented for ColumnSet"));
    EXPECT_EQ(target.size(), 1u);
}

TEST(ColumnMask, AssignFromLineCopiesTheRange) {
    ColumnMask source;
    source.getValues() = {1, 0, 1, 1};
    ColumnMask target;
    // The target starts longer than the requested range and with a value the source lacks, so
    // leftover rows would be visible. Rows 1 and 2 of {1, 0, 1, 1} are {0, 1}.
    target.getValues() = {7, 7, 7};
    target.assignFromLine(&source, 1, 2);
    EXPECT_EQ(target.getValues(), (std::vector<uint8_t>{0, 1}));
    target.assign(&source);
    EXPECT_EQ(target.getValues(), source.getValues());
}

TEST(ColumnMask, ClassMismatchAndBadRangeFailUntouched) {
    ColumnMask source;
    source.getValues() = {1, 0};
    const NodeSet set;
    ColumnMask target;
    target.getValues() = {5};
    EXPECT_TRUE(failsAssertion([&] { target.assign(&set); }, "storage/columns/ColumnMask.cpp", "otherCol",
                               "ColumnMask::assign: other is not a ColumnMask of the same type"));
    // With a null source the class check has to fail before the range check, which would need the
    // source's row count.
    EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(nullptr, 0, 1); }, "storage/columns/ColumnMask.cpp",
                               "otherCol", "ColumnMask::assignFromLine: other is not a ColumnMask of the same type"));
    // Starting at row 1 of 2 leaves one row, and two are asked for. The end in the message is
    // exclusive: 1 + 2 = 3.
    EXPECT_TRUE(failsAssertion([&] { target.assignFromLine(&source, 1, 2); }, "storage/columns/ColumnMask.cpp",
                               "startLine <= sourceRows && rowCount <= sourceRows - startLine",
                               "ColumnMask::assignFromLine: rows 1 to 3 lie outside a mask of 2 rows"));
    EXPECT_EQ(target.getValues(), std::vector<uint8_t>{5});
}

// A string table whose fields are owned by the test, as a pool would own them.
struct Table {
    // The vector of fields gets its full size before any address is taken. The table stores
    // pointers to the elements, so growing the vector later would leave them dangling. Copying a
    // Table would likewise leave the copy pointing at the original's fields.
    explicit Table(std::vector<std::vector<std::string>> fieldValues) : fields(fieldValues.size()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            fields[i].getValues() = std::move(fieldValues[i]);
            table.getColumns().push_back(&fields[i]);
        }
    }
    std::vector<ColumnVector<std::string>> fields;
    ColumnStringTable table;
};

// Headers map to fields by position. "a" stands at positions 0 and 2, so it resolves to the third
// field, and the lookup is case-sensitive.
TEST(ColumnStringTable, LaterEqualHeaderWinsAndLookupIsExact) {
    Table t({{"x"}, {"y"}, {"z"}});
    std::vector<std::string> headers = {"a", "b", "a"};
    t.table.setHeaders(headers);
    // The call exchanges the caller's vector with the table's own headers, which were still empty.
    // A caller that needs its headers afterwards must keep a copy.
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(t.table.findFieldByHeader("a"), &t.fields[2]);
    EXPECT_EQ(t.table.findFieldByHeader("b"), &t.fields[1]);
    EXPECT_EQ(t.table.findFieldByHeader("c"), nullptr);
    EXPECT_EQ(t.table.findFieldByHeader("A"), nullptr);

    std::vector<std::string> next = {"c"};
    t.table.setHeaders(next);
    // The second call hands the previous headers back, and the lookup follows the new ones alone:
    // "c" now names the first field and "a" names none.
    EXPECT_EQ(next, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(t.table.findFieldByHeader("c"), &t.fields[0]);
    EXPECT_EQ(t.table.findFieldByHeader("a"), nullptr);
}

TEST(ColumnStringTable, HeaderWithoutAFieldFindsNothing) {
    Table t({{"x"}});
    std::vector<std::string> headers = {"a", "b"};
    t.table.setHeaders(headers);
    // "b" is at position 1 while the table has one field, so the lookup has to return null and not
    // read past the field list.
    EXPECT_EQ(t.table.findFieldByHeader("b"), nullptr);
}

TEST(ColumnStringTable, SizeAndClearFollowTheFields) {
    ColumnStringTable empty;
    EXPECT_EQ(empty.size(), 0u);
    empty.clear();
    EXPECT_EQ(empty.size(), 0u);

    Table t({{"1", "2", "3"}, {"4", "5", "6"}});
    // The size is the row count of the fields, 3, and not the number of fields, 2.
    EXPECT_EQ(t.table.size(), 3u);
    t.table.clear();
    // Clearing empties each field but keeps the pointers to them, so the table can be filled again
    // without being given new fields.
    EXPECT_EQ(t.table.getColumns().size(), 2u);
    EXPECT_EQ(t.fields[1].size(), 0u);
}

TEST(ColumnStringTable, AssignCopiesFieldByField) {
    Table source({{"1", "2", "3"}, {"4", "5", "6"}});
    // The target fields start with unequal lengths, zero and one row. Each is replaced as a whole,
    // so the old lengths do not matter.
    Table target({{}, {"old"}});
    target.table.assign(&source.table);
    EXPECT_EQ(target.fields[1].getValues(), (std::vector<std::string>{"4", "5", "6"}));
    target.table.assignFromLine(&source.table, 1, 2);
    EXPECT_EQ(target.fields[0].getValues(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(target.fields[1].getValues(), (std::vector<std::string>{"5", "6"}));
}

TEST(ColumnStringTable, FieldCountMismatchFails) {
    Table two({{"1"}, {"2"}});
    Table three({{"a"}, {"b"}, {"c"}});
    const char* file = "storage/columns/ColumnStringTable.cpp";
    EXPECT_TRUE(failsAssertion([&] { three.table.assign(&two.table); }, file,
                               "_columns.size() == src->_columns.size()",
                               "ColumnStringTable::assign: field count mismatch"));
    EXPECT_TRUE(failsAssertion([&] { three.table.assignFromLine(&two.table, 0, 1); }, file,
                               "_columns.size() == src->_columns.size()",
                               "ColumnStringTable::assignFromLine: field count mismatch"));
    // A source of another class is reported as such, separately from the field count mismatch.
    const ColumnMask mask;
    EXPECT_TRUE(failsAssertion([&] { three.table.assign(&mask); }, file, "src",
                               "ColumnStringTable::assign: other is not a ColumnStringTable"));
    // The first field would hold "1" if columns had been copied before the counts were compared.
    EXPECT_EQ(three.fields[0].getValues(), std::vector<std::string>{"a"});
}

}  // namespace

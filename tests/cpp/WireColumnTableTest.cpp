// Tests of the wire column table: its rows against the protocol's own list of pairs, the query
// policy, the "dtypes" names and the names of column kinds in messages.
#include "net/korvel_proto_common/WireColumnTable.h"
#include "tests/cpp/WireCases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using net::proto::columnKindName;
using net::proto::findWireColumn;
using net::proto::isTakenByQuery;
using net::proto::WireColumnInfo;
using net::proto::wireColumns;

TEST(WireColumnTable, RowsAreTheAcceptedPairsWithTheirClasses) {
    std::vector<std::tuple<uint32_t, uint8_t, uint16_t>> expected;
    net::proto::test::forEachWireCase(
        [&]<class W>() { expected.emplace_back(W::type, W::kind, W::Column::kindCode); });
    std::vector<std::tuple<uint32_t, uint8_t, uint16_t>> rows;
    for (const WireColumnInfo& row : wireColumns) {
        rows.emplace_back(row.type, row.kind, row.kindCode);
    }
    EXPECT_EQ(rows, expected);
}

TEST(WireColumnTable, QueryTakesEveryPairButIdentifierListsAndNullableConstants) {
    for (const WireColumnInfo& row : wireColumns) {
        const bool refused = row.type == 5 || row.kind == 3;
        EXPECT_EQ(row.takenByQuery, !refused) << row.typeName << " " << row.kindName;
        EXPECT_EQ(isTakenByQuery(row.kindCode), !refused) << row.kindCode;
    }
    // Classes that no pair decodes into are never taken.
    EXPECT_FALSE(isTakenByQuery(0x10B));
    EXPECT_FALSE(isTakenByQuery(0x400));
}

TEST(WireColumnTable, DtypeNamesFollowTheWireType) {
    const std::map<uint32_t, std::string> expected = {
        {0, "UInt64"}, {1, "Int64"},       {2, "Double"},     {3, "String"},  {4, "Bool"},    {5, ""},
        {6, "Embedding"}, {7, "EntityList"}, {8, "String"}, {11, "UInt64"}, {12, "UInt64"}, {13, "UInt64"},
        {14, "UInt64"}, {15, "UInt64"},   {16, "UInt64"},   {18, "UInt64"}, {19, "Null"},
    };
    for (const WireColumnInfo& row : wireColumns) {
        EXPECT_EQ(row.dtypeName, expected.at(row.type)) << row.typeName;
    }
}

TEST(WireColumnTable, ColumnKindsAreNamedByWireTypeAndKind) {
    const std::pair<uint16_t, std::string> cases[] = {
        {0x107, "LONG VECTOR"},
        {0x12A, "UNSIGNED_LONG OPTIONAL_VECTOR"},
        {0x215, "STRING CONSTANT"},
        {0x22F, "EMBEDDING OPTIONAL_CONST"},
        {0x10E, "ID_LIST VECTOR"},
        {0x114, "ID4 VECTOR"},
        {0x21C, "PROPERTY_NULL CONSTANT"},
        // Classes that no pair decodes into have only their code.
        {0x10B, "267"},
        {0x400, "1024"},
    };
    for (const auto& [kindCode, name] : cases) {
        EXPECT_EQ(columnKindName(kindCode), name);
    }
    EXPECT_EQ(findWireColumn(0x400), nullptr);
}

}  // namespace

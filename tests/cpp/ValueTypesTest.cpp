// Value types of columns: identifiers, booleans, value-type names, entity lists.
#include "storage/columns/InternalKind.h"

#include <gtest/gtest.h>

#include <concepts>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace db;

using NodeId = ID<unsigned long, 1>;

TEST(ValueTypes, DefaultIdentifiersHaveEveryBitSet) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((ID<unsigned long, 0>().getValue()), 0xFFFFFFFFFFFFFFFFul);
    EXPECT_EQ((ID<unsigned short, 4>().getValue()), 0xFFFF);
    EXPECT_EQ((ID<unsigned int, 6>().getValue()), 0xFFFFFFFFu);
    std::vector<ID<unsigned long, 3>> grown;
    // Growing a vector runs the default constructor for the new elements, so they hold the
    // all-ones value and not zero, which could pass for a real identifier.
    grown.resize(2);
    EXPECT_EQ(grown[1].getValue(), 0xFFFFFFFFFFFFFFFFul);
    static_assert(sizeof(ID<unsigned short, 4>) == 2 && sizeof(ID<unsigned int, 6>) == 4);
}

TEST(ValueTypes, IdentifiersCompareByValueWithinTheirKind) {
    EXPECT_EQ(NodeId(42), NodeId(42));
    EXPECT_NE(NodeId(42), NodeId(43));
    // The second template argument makes each kind a type of its own. Comparing identifiers of two
    // kinds must not compile, so this is checked at compile time and not at run time.
    static_assert(!std::equality_comparable_with<NodeId, ID<unsigned long, 2>>);
    // Equal identifiers must also hash alike for the set to merge the two sevens into one.
    std::unordered_set<ID<unsigned long, 2>> set{ID<unsigned long, 2>(7), ID<unsigned long, 2>(7)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(ValueTypes, ValueTypeNamesStayInsideTheTable) {
    EXPECT_EQ(valueTypeName(ValueType::Invalid), "Invalid");
    EXPECT_EQ(valueTypeName(ValueType::Embedding), "Embedding");
    // A number without a name gives an empty optional, so callers have to handle that case before
    // they use the name.
    EXPECT_EQ(valueTypeName(static_cast<ValueType>(7)), std::nullopt);
    EXPECT_EQ(valueTypeName(static_cast<ValueType>(255)), std::nullopt);
}

TEST(ValueTypes, CustomBoolKeepsItsByte) {
    EXPECT_EQ(CustomBool().getByte(), 0);
    EXPECT_EQ(CustomBool(true).getByte(), 1);
    // Any nonzero byte reads as true but is not turned into 1, so two values that are both true
    // can still differ in their bytes.
    EXPECT_TRUE(static_cast<bool>(CustomBool::fromByte(2)));
    EXPECT_EQ(CustomBool::fromByte(2).getByte(), 2);
}

EntityList threeEntities() {
    EntityList list;
    // Each entry is the isEdge byte followed by the id. The bytes 0, 1 and 2 cover a node, the
    // usual edge mark and another nonzero value.
    list.getEntries() = {{0, 5}, {1, 9}, {2, 11}};
    return list;
}

TEST(EntityList, EntryWithAnyNonZeroByteIsAnEdge) {
    const EntityList list = threeEntities();
    EXPECT_FALSE(list.getEntries()[0].refersToEdge());
    EXPECT_TRUE(list.getEntries()[1].refersToEdge());
    EXPECT_TRUE(list.getEntries()[2].refersToEdge());
}

TEST(EntityList, CopyOfEmptyOwnsNoStorage) {
    const EntityList empty;
    const EntityList copy(empty);
    EXPECT_TRUE(copy.getEntries().empty());
    EXPECT_EQ(copy.getEntries().capacity(), 0u);
}

TEST(EntityList, CopyAllocatesExactlyTheSourceEntries) {
    EntityList source = threeEntities();
    // The source now has room for 100 entries but holds 3. The copy goes by the size, so the spare
    // room is not copied along.
    source.getEntries().reserve(100);
    const EntityList copy(source);
    ASSERT_EQ(copy.getEntries().size(), 3u);
    EXPECT_EQ(copy.getEntries().capacity(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(copy.getEntries()[i].isEdge, source.getEntries()[i].isEdge);
        EXPECT_EQ(copy.getEntries()[i].id, source.getEntries()[i].id);
    }
}

TEST(EntityList, CopyAssignmentReusesSufficientStorageAndGrowsExactly) {
    const EntityList source = threeEntities();
    EntityList roomy;
    roomy.getEntries().reserve(10);
    // The address is taken before the assignment. Three entries fit the room for ten, so the same
    // address afterwards proves that nothing was reallocated.
    const auto* storage = roomy.getEntries().data();
    roomy = source;
    EXPECT_EQ(roomy.getEntries().data(), storage);
    EXPECT_EQ(roomy.getEntries().size(), 3u);

    EntityList small;
    small.getEntries() = {{0, 1}};
    small = source;
    // Growth from one entry to three gives a capacity of exactly 3, with no room added for later
    // growth.
    EXPECT_EQ(small.getEntries().capacity(), 3u);
    EXPECT_EQ(small.getEntries()[2].id, 11u);

    EntityList& alias = small;
    // This is a self-assignment through a reference. Clearing the target before copying would lose
    // all three entries.
    small = alias;
    EXPECT_EQ(small.getEntries().size(), 3u);
}

TEST(EntityList, MoveTakesTheStorageAndLeavesTheSourceReusable) {
    EntityList source = threeEntities();
    const auto* storage = source.getEntries().data();
    EntityList moved(std::move(source));
    EXPECT_EQ(moved.getEntries().data(), storage);
    // Reading the source after the move is intended: a moved-from list is empty, owns no storage
    // and can be assigned again.
    EXPECT_TRUE(source.getEntries().empty());
    EXPECT_EQ(source.getEntries().capacity(), 0u);

    source = threeEntities();
    EXPECT_EQ(source.getEntries().size(), 3u);

    EntityList target;
    target.getEntries() = {{1, 1}};
    target = std::move(moved);
    EXPECT_EQ(target.getEntries().data(), storage);
    // The target's own entry is released, not handed over. A plain swap would leave its old
    // storage in the moved-from list, and this capacity would not be 0.
    EXPECT_EQ(moved.getEntries().capacity(), 0u);
}

}  // namespace

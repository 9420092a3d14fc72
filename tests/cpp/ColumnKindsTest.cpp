// Every column class: kind code, container and internal kind, type name, dispatch by kind code
// and creation through the allocator map of a LocalMemory.
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/NameOf.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace {

using namespace db;

// What a default-constructed column reports about itself, together with its C++ type, so that a
// column created elsewhere can be compared with it.
struct ClassFacts {
    uint16_t kind;
    unsigned containerKind;
    unsigned internalKind;
    std::string typeName;
    std::type_index type;
};

// The parameter is there only so that the compiler can deduce the class list. The comma fold runs
// left to right, so the facts come out in list order and can be matched by index with
// expectedClasses.
template <class... Cs>
std::vector<ClassFacts> factsOf(TypeList<Cs...>) {
    std::vector<ClassFacts> facts;
    auto add = [&]<class C>() {
        // Being const, the column also proves that the getters used below can be called on a const
        // object.
        const C column;
        // The type name is copied into a string, so the facts do not depend on the column, which
        // is gone when the lambda returns.
        facts.push_back({column.getKind(), static_cast<unsigned>(column.getContainerKind()),
                         column.getInternalKind(), std::string(column.getTypeName()), typeid(C)});
    };
    (add.template operator()<Cs>(), ...);
    return facts;
}

// Codes and names are literals, not computed from the classes, so a change to either in the column
// code makes the comparison fail.
struct ExpectedClass {
    uint16_t kind;
    const char* typeName;
};

// In the order of AllColumnTypes.
const ExpectedClass expectedClasses[] = {
    {0x107, "db::ColumnVector<long int>"},
    {0x108, "db::ColumnVector<long unsigned int>"},
    {0x11E, "db::ColumnVector<double>"},
    {0x11F, "db::ColumnVector<db::CustomBool>"},
    {0x115, "db::ColumnVector<std::__cxx11::basic_string<char> >"},
    {0x120, "db::ColumnVector<std::basic_string_view<char> >"},
    {0x121, "db::ColumnVector<std::span<const float> >"},
    {0x12B, "db::ColumnVector<std::optional<long int> >"},
    {0x12A, "db::ColumnVector<std::optional<long unsigned int> >"},
    {0x12C, "db::ColumnVector<std::optional<double> >"},
    {0x12D, "db::ColumnVector<std::optional<db::CustomBool> >"},
    {0x130, "db::ColumnVector<std::optional<std::__cxx11::basic_string<char> > >"},
    {0x12E, "db::ColumnVector<std::optional<std::basic_string_view<char> > >"},
    {0x12F, "db::ColumnVector<std::optional<std::span<const float> > >"},
    {0x10B, "db::ColumnVector<db::ID<long unsigned int, 0> >"},
    {0x10C, "db::ColumnVector<db::ID<long unsigned int, 1> >"},
    {0x10D, "db::ColumnVector<db::ID<long unsigned int, 2> >"},
    {0x112, "db::ColumnVector<db::ID<long unsigned int, 3> >"},
    {0x114, "db::ColumnVector<db::ID<short unsigned int, 4> >"},
    {0x113, "db::ColumnVector<db::ID<long unsigned int, 5> >"},
    {0x110, "db::ColumnVector<db::ID<unsigned int, 6> >"},
    {0x10E, "db::ColumnVector<std::vector<db::ID<long unsigned int, 0> > >"},
    {0x10F, "db::ColumnVector<db::EntityList>"},
    {0x116, "db::ColumnVector<db::ValueType>"},
    {0x118, "db::ColumnVector<db::TemplateCommitHash<1> >"},
    {0x11B, "db::ColumnVector<db::PropertyType>"},
    {0x135, "db::ColumnVector<const db::CommitBuilder*>"},
    {0x136, "db::ColumnVector<const db::Change*>"},
    {0x138, "db::ColumnVector<db::ListView>"},
    {0x139, "db::ColumnVector<db::ListElementView>"},
    {0x207, "db::ColumnConst<long int>"},
    {0x208, "db::ColumnConst<long unsigned int>"},
    {0x21E, "db::ColumnConst<double>"},
    {0x21F, "db::ColumnConst<db::CustomBool>"},
    {0x215, "db::ColumnConst<std::__cxx11::basic_string<char> >"},
    {0x220, "db::ColumnConst<std::basic_string_view<char> >"},
    {0x221, "db::ColumnConst<std::span<const float> >"},
    {0x22B, "db::ColumnConst<std::optional<long int> >"},
    {0x22A, "db::ColumnConst<std::optional<long unsigned int> >"},
    {0x22C, "db::ColumnConst<std::optional<double> >"},
    {0x22D, "db::ColumnConst<std::optional<db::CustomBool> >"},
    {0x230, "db::ColumnConst<std::optional<std::__cxx11::basic_string<char> > >"},
    {0x22E, "db::ColumnConst<std::optional<std::basic_string_view<char> > >"},
    {0x22F, "db::ColumnConst<std::optional<std::span<const float> > >"},
    {0x20C, "db::ColumnConst<db::ID<long unsigned int, 1> >"},
    {0x20D, "db::ColumnConst<db::ID<long unsigned int, 2> >"},
    {0x212, "db::ColumnConst<db::ID<long unsigned int, 3> >"},
    {0x210, "db::ColumnConst<db::ID<unsigned int, 6> >"},
    {0x21C, "db::ColumnConst<db::PropertyNull>"},
    {0x238, "db::ColumnConst<db::ListView>"},
    {0x30C, "db::ColumnSet<db::ID<long unsigned int, 1> >"},
    {0x30D, "db::ColumnSet<db::ID<long unsigned int, 2> >"},
    {0x400, "db::ColumnMask"},
    {0x500, "db::ColumnStringTable"},
};

TEST(ColumnKinds, EveryClassHasItsKindCodeAndTypeName) {
    const std::vector<ClassFacts> facts = factsOf(AllColumnTypes{});
    // Must be an ASSERT: the loop uses one index for both sequences, and a longer class list would
    // read past the end of the table.
    ASSERT_EQ(facts.size(), std::size(expectedClasses));
    std::set<uint16_t> seen;
    for (size_t i = 0; i < facts.size(); ++i) {
        SCOPED_TRACE(expectedClasses[i].typeName);
        EXPECT_EQ(facts[i].kind, expectedClasses[i].kind);
        // The high byte is the container and the low byte the value type: 0x21E is container 2 and
        // internal kind 0x1E, so 2 * 256 + 30 = 542.
        EXPECT_EQ(facts[i].kind, facts[i].containerKind * 256 + facts[i].internalKind);
        EXPECT_EQ(facts[i].typeName, expectedClasses[i].typeName);
        // insert reports false in second when the code is already in the set, which catches two
        // classes sharing one code.
        EXPECT_TRUE(seen.insert(facts[i].kind).second) << "kind code repeated";
    }
}

TEST(ColumnKinds, TypeNameOutlivesTheColumn) {
    std::string_view name;
    {
        // The column is destroyed at the closing brace, before the name is compared. The view must
        // therefore point to storage that does not belong to the object.
        auto column = std::make_unique<ColumnSet<ID<unsigned long, 2>>>();
        name = column->getTypeName();
    }
    EXPECT_EQ(name, "db::ColumnSet<db::ID<long unsigned int, 2> >");
}

TEST(ColumnKinds, VisitKindFindsTheClassOfEachCodeAndNothingElse) {
    for (const ExpectedClass& expected : expectedClasses) {
        std::string visited;
        // The name comes from the class that visitKind hands to the lambda, so no column has to be
        // created. Checking the return value alone would miss a visit to the wrong class.
        EXPECT_TRUE(visitKind(expected.kind, [&]<class C>() { visited = NameOf<C>::get(); }));
        EXPECT_EQ(visited, expected.typeName);
    }
    int calls = 0;
    // Some of these are near misses: 0x106 lies just below the first vector code, 0x401 just above
    // the mask, and 0x20B joins the constant container to an internal kind that the table has only
    // as vector 0x10B.
    for (uint16_t unknown : {0x000, 0x106, 0x117, 0x20B, 0x401, 0x600}) {
        EXPECT_FALSE(visitKind(unknown, [&]<class C>() { ++calls; }));
    }
    // A false result is not enough; the lambda must not have run for an unknown code either.
    EXPECT_EQ(calls, 0);
}

TEST(ColumnKinds, VisitKindSearchesOnlyTheGivenList) {
    using Vectors = MapTypeList<VectorValueTypes, ColumnVector>;
    EXPECT_TRUE(visitKind<Vectors>(0x107, []<class C>() {}));
    // 0x207 is a valid code, ColumnConst<long>, but that class is not among the vectors, so a
    // search limited to the given list has to miss it.
    EXPECT_FALSE(visitKind<Vectors>(0x207, []<class C>() {}));
}

TEST(ColumnKinds, AllocatorMapMakesAnEmptyColumnOfEachClass) {
    auto memory = std::make_unique<LocalMemory>();
    const std::vector<ClassFacts> facts = factsOf(AllColumnTypes{});
    // With equal sizes and distinct codes, finding every expected code in the loop below also
    // shows that the map holds no others.
    EXPECT_EQ(memory->allocators().size(), facts.size());
    for (const ClassFacts& expected : facts) {
        SCOPED_TRACE(expected.typeName);
        // at throws for a missing code, so a gap in the map ends the test here. The column belongs
        // to the memory and is not deleted by the test.
        Column* column = memory->allocators().at(expected.kind).allocate();
        ASSERT_NE(column, nullptr);
        // typeid of the dereferenced pointer gives the dynamic type, so this checks the class
        // actually built and not just the code it reports.
        EXPECT_EQ(std::type_index(typeid(*column)), expected.type);
        EXPECT_EQ(column->getKind(), expected.kind);
        // Only the null constant holds a value from the start.
        EXPECT_EQ(column->size(), expected.kind == 0x21C ? 1u : 0u);
    }
}

TEST(ColumnKinds, AllocatorMapRejectsAnUnknownCode) {
    LocalMemory memory;
    // The code is one below the first vector code. The lookup has to throw instead of returning
    // some default allocator.
    EXPECT_THROW(memory.allocators().at(0x106), std::out_of_range);
}

TEST(ColumnKinds, AllocatorsTakeColumnsFromThePoolOfTheirClass) {
    LocalMemory memory;
    // Both allocations must come first and back to back in a fresh memory. Another
    // ColumnVector<long> made in between would take the neighbouring slot and break the pointer
    // comparison.
    Column* fromMap = memory.allocators().at(0x107).allocate();
    ColumnVector<long>* fromPool = memory.pool<ColumnVector<long>>().alloc();
    // Adjacent in the same block: the map allocates from the class's own pool.
    EXPECT_EQ(fromPool, static_cast<ColumnVector<long>*>(fromMap) + 1);
}

}  // namespace

// The one table of the result columns this client knows: every wire type of the protocol with the
// kinds it comes in, the value type of its columns, its names and its Arrow type. Everything that
// depends on the column types derives from it: the pairs a schema accepts and the column class each
// decodes into, the columns `query` takes (WireColumn.h states the policy), the classes the result
// accumulation appends and the Python conversion dispatches on, the "dtypes" names, the names of
// column kinds in messages, the Arrow fields and the classes the Arrow export dispatches on
// (ArrowColumnExport.cpp), and the table exported to the Python package
// (_korvelproto.WIRE_COLUMNS).
//
// Adding a wire type:
//  1. its row in WireTypeTable below, in the order of its code;
//  2. a value type of its own needs an internal kind and a name (storage/columns/InternalKind.h),
//     a place in the value type lists of storage/columns/ColumnValueTypes.h for the kinds it comes
//     in (a static_assert below names a missing one; ColumnTypes.h counts the classes) and a
//     DebugDump::dump overload;
//  3. its decoding (KorvelProtoDecoder::decodeColumn) and its Python form
//     (bindings/DataframeToNumpy.cpp, toPython), unless those of an existing value type fit; for
//     its Arrow type, the access to its values that the export of that type uses
//     (ArrowColumnExport.cpp: wordOf, textOf, itemsOf), and an Arrow type of its own needs its tag
//     in storage/arrow/ArrowTypes.h and its branch in exportRows (the compiler names a missing one);
//  4. its layout on the wire in the reference server's encoder (python/korvelproto/testing/
//     encoder.py); a "dtypes" name of its own also needs its numpy form in
//     python/korvelproto/result_columns.py (DTYPES) and in the frame conversions. The package
//     reads everything else from the exported table (python/korvelproto/wire_columns.py);
//  5. its expected classes, Python values and Arrow types in the tests' own lists
//     (tests/cpp/WireCases.h, CONVERSIONS in tests/python/test_query_results.py, expectedTypes in
//     tests/cpp/ArrowColumnExportTest.cpp and the Arrow types in tests/python/test_result_stream.py).
#pragma once

#include "net/korvel_proto_common/WireColumn.h"
#include "storage/arrow/ArrowTypes.h"
#include "storage/columns/ColumnTypes.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net::proto {

// A further property of every wire type is one more column here: a parameter of WireType, which
// every row reaches as WireTypeOf.
// clang-format off
using WireTypeTable = db::TypeList<
    //      code name              value type                              kinds         "dtypes" name Arrow type
    WireType<0,  "UNSIGNED_LONG",  unsigned long,                          everyKind,    "UInt64",     db::arrow::UInt64>,
    WireType<1,  "LONG",           long,                                   everyKind,    "Int64",      db::arrow::Int64>,
    WireType<2,  "DOUBLE",         double,                                 everyKind,    "Double",     db::arrow::Float64>,
    WireType<3,  "STRING",         std::string,                            everyKind,    "String",     db::arrow::Utf8>,
    WireType<4,  "CUSTOM_BOOL",    db::CustomBool,                         everyKind,    "Bool",       db::arrow::Bool>,
    WireType<5,  "ID_LIST",        std::vector<db::ID<unsigned long, 0>>,  vectorOnly,   noPythonForm, db::arrow::UInt64List>,
    WireType<6,  "EMBEDDING",      std::span<const float>,                 everyKind,    "Embedding",  db::arrow::Float32List>,
    WireType<7,  "ENTITY_LIST",    db::EntityList,                         vectorOnly,   "EntityList", db::arrow::EntityRefList>,
    WireType<8,  "VALUE_TYPE",     db::ValueType,                          vectorOnly,   "String",     db::arrow::Utf8>,
    WireType<11, "ID1",            db::ID<unsigned long, 1>,               vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<12, "ID2",            db::ID<unsigned long, 2>,               vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<13, "ID3",            db::ID<unsigned long, 3>,               vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<14, "ID4",            db::ID<unsigned short, 4>,              vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<15, "ID5",            db::ID<unsigned long, 5>,               vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<16, "ID6",            db::ID<unsigned int, 6>,                vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<18, "COMMIT_HASH",    db::TemplateCommitHash<1>,              vectorOnly,   "UInt64",     db::arrow::UInt64>,
    WireType<19, "PROPERTY_NULL",  db::PropertyNull,                       constantOnly, "Null",       db::arrow::Null>>;
// clang-format on

// Every pair a schema accepts; wire types 9, 10, 17 and above 19 have no column class.
using AcceptedWireColumns = WireColumnsOf<WireTypeTable>;

// The column classes of the accepted pairs, for dispatch with db::visitKind.
using DecodedColumnTypes = ColumnClassesOf<AcceptedWireColumns>;

// The pairs whose columns `query` takes, for dispatch with db::visitKind (on their kind codes).
using QueryColumns = db::FilterTypeList<AcceptedWireColumns, detail::IsTakenByQuery>;

// The vector column classes of QueryColumns: those whose values a result gathers batch by batch.
using QueryVectorColumns = ColumnClassesOf<db::FilterTypeList<QueryColumns, detail::IsVectorRow>>;

// One row of the table at run time.
struct WireColumnInfo {
    uint32_t type;
    std::string_view typeName;
    uint8_t kind;
    std::string_view kindName;
    // Of the column class the pair decodes into.
    uint16_t kindCode;
    // Empty when `query` has no Python form for the type.
    std::string_view dtypeName;
    bool takenByQuery;
};

namespace detail {

template <class... Rows>
constexpr std::array<WireColumnInfo, sizeof...(Rows)> infoOf(db::TypeList<Rows...>) {
    return {WireColumnInfo{Rows::type, Rows::WireTypeOf::name.view(), Rows::kind, wireKindNames[Rows::kind],
                           Rows::kindCode, Rows::WireTypeOf::dtypeName.view(), Rows::takenByQuery}...};
}

template <class... Types>
constexpr bool codesAscend(db::TypeList<Types...>) {
    constexpr std::array<uint32_t, sizeof...(Types)> codes{Types::code...};
    for (size_t i = 1; i < codes.size(); ++i) {
        if (codes[i] <= codes[i - 1]) {
            return false;
        }
    }
    return true;
}

template <class... Types>
constexpr bool namesAreDistinct(db::TypeList<Types...>) {
    constexpr std::array<std::string_view, sizeof...(Types)> names{Types::name.view()...};
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) {
                return false;
            }
        }
    }
    return true;
}

template <class... Types>
constexpr bool everyTypeComesInAKind(db::TypeList<Types...>) {
    return ((Types::kinds != 0 && Types::kinds <= everyKind) && ...);
}

template <class... Classes>
constexpr bool haveColumnClasses(db::TypeList<Classes...>) {
    return (db::typeListContains<Classes, db::AllColumnTypes> && ...);
}

}  // namespace detail

static_assert(detail::codesAscend(WireTypeTable{}), "wire types are listed once each, in the order of their codes");
static_assert(detail::namesAreDistinct(WireTypeTable{}), "two wire types share a name");
static_assert(detail::everyTypeComesInAKind(WireTypeTable{}), "a wire type must come in at least one valid kind");
static_assert(AcceptedWireColumns::size == 35, "the wire protocol decodes into exactly 35 column classes");
static_assert(db::detail::kindCodesAreDistinct(DecodedColumnTypes{}), "two accepted pairs decode into one class");
static_assert(detail::haveColumnClasses(DecodedColumnTypes{}),
              "a wire type's value type is missing from the value type lists of ColumnValueTypes.h for one of "
              "its kinds (no column class, no pool)");

// The table at run time, one entry per accepted pair in the order of AcceptedWireColumns.
inline constexpr auto wireColumns = detail::infoOf(AcceptedWireColumns{});

// Why a (type, kind) pair has no column class.
enum class WireColumnRefusal : uint8_t {
    NONE,
    UNKNOWN_TYPE,   // the type code names no value type
    UNKNOWN_KIND,   // the kind code is above OPTIONAL_CONST
    KIND_FOR_TYPE,  // a valid kind that the type does not come in
};

struct WireColumnLookup {
    uint16_t kindCode;  // of the column class; 0 when refused
    WireColumnRefusal refusal;
};

namespace detail {

// A fold over the rows' constants, which the compiler turns into a few comparisons: the decoder
// looks a pair up once per column and packet.
template <class... Rows>
constexpr WireColumnLookup lookupIn(db::TypeList<Rows...>, uint32_t type, uint8_t kind) {
    uint16_t kindCode = 0;
    const bool found =
        ((Rows::type == type && Rows::kind == kind ? (kindCode = Rows::kindCode, true) : false) || ...);
    if (found) {
        return {kindCode, WireColumnRefusal::NONE};
    }
    if (!((Rows::type == type) || ...)) {
        return {0, WireColumnRefusal::UNKNOWN_TYPE};
    }
    return {0, kind >= wireKindCount ? WireColumnRefusal::UNKNOWN_KIND : WireColumnRefusal::KIND_FOR_TYPE};
}

}  // namespace detail

// The kind code of the class that (type, kind) decodes into, or why there is none. An unknown type
// wins over an unknown kind.
constexpr WireColumnLookup lookupWireColumn(uint32_t type, uint8_t kind) {
    return detail::lookupIn(AcceptedWireColumns{}, type, kind);
}

// The row whose column class has `kindCode`; null for a class that no accepted pair decodes into.
const WireColumnInfo* findWireColumn(uint16_t kindCode);

// Whether `query` takes columns of the class with `kindCode`.
bool isTakenByQuery(uint16_t kindCode);

// How messages name the kind of a column: its wire type and kind ("LONG VECTOR"), or, for a class
// that no accepted pair decodes into, its kind code in decimal.
std::string columnKindName(uint16_t kindCode);

}  // namespace net::proto

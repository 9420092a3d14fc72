// The column class that each accepted pair of wire type code and column kind code decodes into.
#pragma once

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/TypeList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net::proto {

// The column kind byte of a schema entry. Codes above OPTIONAL_CONST are invalid.
enum class WireKind : uint8_t {
    VECTOR = 0,
    OPTIONAL_VECTOR = 1,
    CONSTANT = 2,
    OPTIONAL_CONST = 3,
};

inline constexpr uint8_t wireKindCount = 4;

// One accepted (type, kind) pair and the column class it creates.
template <uint32_t Type, WireKind Kind, class C>
struct WireColumn {
    static constexpr uint32_t type = Type;
    static constexpr uint8_t kind = static_cast<uint8_t>(Kind);
    using Column = C;
};

namespace detail {

template <uint32_t Type, class T>
using EveryKind = db::TypeList<WireColumn<Type, WireKind::VECTOR, db::ColumnVector<T>>,
                               WireColumn<Type, WireKind::OPTIONAL_VECTOR, db::ColumnVector<std::optional<T>>>,
                               WireColumn<Type, WireKind::CONSTANT, db::ColumnConst<T>>,
                               WireColumn<Type, WireKind::OPTIONAL_CONST, db::ColumnConst<std::optional<T>>>>;

template <uint32_t Type, class T>
using VectorOnly = db::TypeList<WireColumn<Type, WireKind::VECTOR, db::ColumnVector<T>>>;

}  // namespace detail

// Every pair the schema accepts; wire types 9, 10, 17 and above 19 have no column class.
using AcceptedWireColumns = db::ConcatTypeLists<
    detail::EveryKind<0, unsigned long>, detail::EveryKind<1, long>, detail::EveryKind<2, double>,
    detail::EveryKind<3, std::string>, detail::EveryKind<4, db::CustomBool>,
    detail::VectorOnly<5, std::vector<db::ID<unsigned long, 0>>>, detail::EveryKind<6, std::span<const float>>,
    detail::VectorOnly<7, db::EntityList>, detail::VectorOnly<8, db::ValueType>,
    detail::VectorOnly<11, db::ID<unsigned long, 1>>, detail::VectorOnly<12, db::ID<unsigned long, 2>>,
    detail::VectorOnly<13, db::ID<unsigned long, 3>>, detail::VectorOnly<14, db::ID<unsigned short, 4>>,
    detail::VectorOnly<15, db::ID<unsigned long, 5>>, detail::VectorOnly<16, db::ID<unsigned int, 6>>,
    detail::VectorOnly<18, db::TemplateCommitHash<1>>,
    db::TypeList<WireColumn<19, WireKind::CONSTANT, db::ColumnConst<db::PropertyNull>>>>;

static_assert(AcceptedWireColumns::size == 35, "the wire protocol decodes into exactly 35 column classes");

namespace detail {

template <class List>
struct ClassesOf;

template <class... Ws>
struct ClassesOf<db::TypeList<Ws...>> {
    using type = db::TypeList<typename Ws::Column...>;
};

}  // namespace detail

// The 35 column classes, for dispatch with db::visitKind.
using DecodedColumnTypes = typename detail::ClassesOf<AcceptedWireColumns>::type;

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

template <class... Ws>
constexpr WireColumnLookup lookupIn(db::TypeList<Ws...>, uint32_t type, uint8_t kind) {
    uint16_t kindCode = 0;
    const bool found =
        ((Ws::type == type && Ws::kind == kind ? (kindCode = Ws::Column::kindCode, true) : false) || ...);
    if (found) {
        return {kindCode, WireColumnRefusal::NONE};
    }
    if (!((Ws::type == type) || ...)) {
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

}  // namespace net::proto

// The list of all 54 column classes, compile-time checks of their kind codes, and visitKind, the
// dispatch from a runtime kind code to the column class that carries it.
#pragma once

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnMask.h"
#include "storage/columns/ColumnSet.h"
#include "storage/columns/ColumnStringTable.h"
#include "storage/columns/ColumnValueTypes.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/TypeList.h"

#include <array>
#include <cstdint>
#include <utility>

namespace db {

// In this order the pools of LocalMemory are built and the allocators registered.
using AllColumnTypes = ConcatTypeLists<MapTypeList<VectorValueTypes, ColumnVector>,
                                       MapTypeList<ConstValueTypes, ColumnConst>,
                                       MapTypeList<SetValueTypes, ColumnSet>,
                                       TypeList<ColumnMask, ColumnStringTable>>;

namespace detail {

template <class... Cs>
constexpr bool kindCodesAreDistinct(TypeList<Cs...>) {
    constexpr std::array<uint16_t, sizeof...(Cs)> codes{Cs::kindCode...};
    for (size_t i = 0; i < codes.size(); ++i) {
        for (size_t j = i + 1; j < codes.size(); ++j) {
            if (codes[i] == codes[j]) {
                return false;
            }
        }
    }
    return true;
}

template <class C>
constexpr bool kindCodeIsWellFormed() {
    const bool typed = C::containerKind == ContainerKind::Vector || C::containerKind == ContainerKind::Const ||
                       C::containerKind == ContainerKind::Set;
    // A value type never has internal kind 0 or a reserved one; the untyped classes always have 0.
    const bool internalKindFits = typed ? C::internalKind != 0 && !isReservedInternalKind(C::internalKind)
                                        : C::internalKind == 0;
    return internalKindFits && C::kindCode == makeKindCode(C::containerKind, C::internalKind);
}

template <class... Cs>
constexpr bool kindCodesAreWellFormed(TypeList<Cs...>) {
    return (kindCodeIsWellFormed<Cs>() && ...);
}

template <class... Cs, class F>
bool visitKindIn(TypeList<Cs...>, uint16_t kind, F& f) {
    // Short-circuits at the matching class; the compiler turns the chain into a switch.
    return ((kind == Cs::kindCode ? (f.template operator()<Cs>(), true) : false) || ...);
}

}  // namespace detail

static_assert(AllColumnTypes::size == 54, "the client has exactly 54 column classes");
static_assert(detail::kindCodesAreDistinct(AllColumnTypes{}), "two column classes share a kind code");
static_assert(detail::kindCodesAreWellFormed(AllColumnTypes{}),
              "a kind code is not container kind * 256 + a valid internal kind");

// Calls f.template operator()<C>() for the class C of `List` whose kind code is `kind`, and
// returns whether such a class exists. Example:
//   visitKind<AllColumnTypes>(col->getKind(), [&]<class C>() { use(static_cast<C*>(col)); });
template <class List = AllColumnTypes, class F>
bool visitKind(uint16_t kind, F&& f) {
    return detail::visitKindIn(List{}, kind, f);
}

}  // namespace db

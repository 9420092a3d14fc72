// The column classes that the Arrow export handles: the 35 classes a result decodes into.
#pragma once

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/TypeList.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace db::arrow {

namespace detail {

template <class T>
using EveryKind = TypeList<ColumnVector<T>, ColumnVector<std::optional<T>>, ColumnConst<T>, ColumnConst<std::optional<T>>>;

}  // namespace detail

// In the order of the wire type codes (0 to 19); a test checks that this is the decoder's list.
using ArrowColumnClasses = ConcatTypeLists<
    detail::EveryKind<unsigned long>, detail::EveryKind<long>, detail::EveryKind<double>,
    detail::EveryKind<std::string>, detail::EveryKind<CustomBool>, TypeList<ColumnVector<std::vector<ID<unsigned long, 0>>>>,
    detail::EveryKind<std::span<const float>>, TypeList<ColumnVector<EntityList>, ColumnVector<ValueType>>,
    TypeList<ColumnVector<ID<unsigned long, 1>>, ColumnVector<ID<unsigned long, 2>>, ColumnVector<ID<unsigned long, 3>>,
             ColumnVector<ID<unsigned short, 4>>, ColumnVector<ID<unsigned long, 5>>, ColumnVector<ID<unsigned int, 6>>,
             ColumnVector<TemplateCommitHash<1>>, ColumnConst<PropertyNull>>>;

static_assert(ArrowColumnClasses::size == 35);

}  // namespace db::arrow

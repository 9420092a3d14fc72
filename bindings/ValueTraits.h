// Compile-time questions the conversions ask of a column's value type.
#pragma once

#include "storage/columns/ID.h"

#include <optional>
#include <type_traits>

namespace pybindings {

// A nullable value: std::optional of the value type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One of the identifier types, which convert as their 64-bit word.
template <class T>
struct IsIdentifier : std::false_type {};
template <class T, int K>
struct IsIdentifier<db::ID<T, K>> : std::true_type {};

}  // namespace pybindings

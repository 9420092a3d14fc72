// The type name of each column class, as getTypeName() returns it and error texts quote it.
// The names are built at compile time from the value type names of InternalKind.h.
#pragma once

#include "storage/columns/FixedString.h"
#include "storage/columns/InternalKind.h"

#include <string_view>

namespace db {

template <class T>
class ColumnVector;
template <class T>
class ColumnConst;
template <class T>
class ColumnSet;
class ColumnMask;
class ColumnStringTable;

template <class C>
struct NameOf;

template <FixedString Name>
struct StaticName {
    static constexpr auto name = Name;
    // A view of the template parameter object, which has static storage duration.
    static constexpr std::string_view get() { return name.view(); }
};

template <class T>
struct NameOf<ColumnVector<T>>
    : StaticName<templateInstanceName<"db::ColumnVector", InternalKind<T>::name>()> {};

template <class T>
struct NameOf<ColumnConst<T>>
    : StaticName<templateInstanceName<"db::ColumnConst", InternalKind<T>::name>()> {};

template <class T>
struct NameOf<ColumnSet<T>> : StaticName<templateInstanceName<"db::ColumnSet", InternalKind<T>::name>()> {};

template <>
struct NameOf<ColumnMask> : StaticName<"db::ColumnMask"> {};

template <>
struct NameOf<ColumnStringTable> : StaticName<"db::ColumnStringTable"> {};

}  // namespace db

// The value types of the vector, constant and set column templates. Each list is the one place
// that decides which classes exist: the type lists, the explicit instantiations, the kind codes,
// the type names and the pools all follow from it, so adding a class is one line here.
#pragma once

#include "storage/columns/InternalKind.h"
#include "storage/columns/TypeList.h"

// Each entry is a parenthesized type, so that types with commas pass through the macro.
#define KORVEL_VECTOR_VALUE_TYPES(X)                \
    X((long))                                       \
    X((unsigned long))                              \
    X((double))                                     \
    X((::db::CustomBool))                           \
    X((std::string))                                \
    X((std::string_view))                           \
    X((std::span<const float>))                     \
    X((std::optional<long>))                        \
    X((std::optional<unsigned long>))               \
    X((std::optional<double>))                      \
    X((std::optional<::db::CustomBool>))            \
    X((std::optional<std::string>))                 \
    X((std::optional<std::string_view>))            \
    X((std::optional<std::span<const float>>))      \
    X((::db::ID<unsigned long, 0>))                 \
    X((::db::ID<unsigned long, 1>))                 \
    X((::db::ID<unsigned long, 2>))                 \
    X((::db::ID<unsigned long, 3>))                 \
    X((::db::ID<unsigned short, 4>))                \
    X((::db::ID<unsigned long, 5>))                 \
    X((::db::ID<unsigned int, 6>))                  \
    X((std::vector<::db::ID<unsigned long, 0>>))    \
    X((::db::EntityList))                           \
    X((::db::ValueType))                            \
    X((::db::TemplateCommitHash<1>))                \
    X((::db::PropertyType))                         \
    X((const ::db::CommitBuilder*))                 \
    X((const ::db::Change*))                        \
    X((::db::ListView))                             \
    X((::db::ListElementView))

// Has 20 entries, which with 30 vector types, 2 set types, the mask and the string table make the
// 54 classes asserted in ColumnTypes.h; adding or removing an entry here means changing that
// number too. PropertyNull appears only in this list. The order of entries carries over into
// AllColumnTypes, and so into the order in which pools are built and allocators registered. A new
// type also needs an InternalKind value that is neither 0 nor reserved and that no other entry of
// this list uses.
#define KORVEL_CONST_VALUE_TYPES(X)                 \
    X((long))                                       \
    X((unsigned long))                              \
    X((double))                                     \
    X((::db::CustomBool))                           \
    X((std::string))                                \
    X((std::string_view))                           \
    X((std::span<const float>))                     \
    X((std::optional<long>))                        \
    X((std::optional<unsigned long>))               \
    X((std::optional<double>))                      \
    X((std::optional<::db::CustomBool>))            \
    X((std::optional<std::string>))                 \
    X((std::optional<std::string_view>))            \
    X((std::optional<std::span<const float>>))      \
    X((::db::ID<unsigned long, 1>))                 \
    X((::db::ID<unsigned long, 2>))                 \
    X((::db::ID<unsigned long, 3>))                 \
    X((::db::ID<unsigned int, 6>))                  \
    X((::db::PropertyNull))                         \
    X((::db::ListView))

// Both types also occur in the vector and constant lists. Their kind codes still differ, because a
// code is container kind * 256 + internal kind: the same internal kind under two neighbouring
// container kinds gives codes 256 apart.
#define KORVEL_SET_VALUE_TYPES(X)                   \
    X((::db::ID<unsigned long, 1>))                 \
    X((::db::ID<unsigned long, 2>))

// Each use ends in a comma, so the aliases below close the sequence with an empty TypeList<>,
// which takes up the last comma and adds no type. The set list, for example, becomes
// TypeList<ID<unsigned long, 1>>, TypeList<ID<unsigned long, 2>>, TypeList<>, and concatenation
// leaves two types. The parentheses keep the comma inside ID<unsigned long, 1> from splitting the
// macro argument; they are removed only here, between the angle brackets, where such a comma does
// no harm.
#define KORVEL_ONE_TYPE_LIST(PARENTHESIZED_TYPE) ::db::TypeList<KORVEL_UNPARENTHESIZE(PARENTHESIZED_TYPE)>,

namespace db {

using VectorValueTypes = ConcatTypeLists<KORVEL_VECTOR_VALUE_TYPES(KORVEL_ONE_TYPE_LIST) TypeList<>>;
using ConstValueTypes = ConcatTypeLists<KORVEL_CONST_VALUE_TYPES(KORVEL_ONE_TYPE_LIST) TypeList<>>;
using SetValueTypes = ConcatTypeLists<KORVEL_SET_VALUE_TYPES(KORVEL_ONE_TYPE_LIST) TypeList<>>;

}  // namespace db

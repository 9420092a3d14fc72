// The internal kind of each column value type (bits 0-7 of a column kind code) and the name by
// which the type appears in column type names. Adding a value type is one line here.
#pragma once

#include "storage/columns/CustomBool.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ExternalObjects.h"
#include "storage/columns/FixedString.h"
#include "storage/columns/ID.h"
#include "storage/columns/ListView.h"
#include "storage/columns/PropertyNull.h"
#include "storage/columns/PropertyType.h"
#include "storage/columns/TemplateCommitHash.h"
#include "storage/columns/ValueType.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// Base that gives each InternalKind specialization its number and name as compile-time constants.
// The length of FixedString is deduced from the literal, so names of different lengths fit the
// same parameter. A kind above 255 does not compile, because it would narrow to uint8_t.
template <uint8_t Kind, FixedString Name>
struct ValueTypeTraits {
    static constexpr uint8_t value = Kind;
    // Still a FixedString, so it can be passed on as a template argument, for instance to
    // templateInstanceName; view() gives the text without the terminating NUL.
    static constexpr auto name = Name;
};

// Defined only for the value types that columns hold.
template <class T>
struct InternalKind;

// clang-format off
template <> struct InternalKind<long> : ValueTypeTraits<7, "long int"> {};
// Specializations match the exact type: `unsigned long long` finds none, even where it is as wide
// as `unsigned long`.
template <> struct InternalKind<unsigned long> : ValueTypeTraits<8, "long unsigned int"> {};
// The kind cannot be computed from the identifier's second argument: 0 maps to 11, but 6 maps to
// 16 and 3 to 18. The integer type counts as well, so ID<unsigned int, 0> has no kind.
template <> struct InternalKind<ID<unsigned long, 0>> : ValueTypeTraits<11, "db::ID<long unsigned int, 0>"> {};
template <> struct InternalKind<ID<unsigned long, 1>> : ValueTypeTraits<12, "db::ID<long unsigned int, 1>"> {};
template <> struct InternalKind<ID<unsigned long, 2>> : ValueTypeTraits<13, "db::ID<long unsigned int, 2>"> {};
// Names are matched to the spelling of templateInstanceName, with a space between two closing
// angle brackets; keep it when adding nested types.
template <> struct InternalKind<std::vector<ID<unsigned long, 0>>> : ValueTypeTraits<14, "std::vector<db::ID<long unsigned int, 0> >"> {};
template <> struct InternalKind<EntityList> : ValueTypeTraits<15, "db::EntityList"> {};
template <> struct InternalKind<ID<unsigned int, 6>> : ValueTypeTraits<16, "db::ID<unsigned int, 6>"> {};
template <> struct InternalKind<ID<unsigned long, 3>> : ValueTypeTraits<18, "db::ID<long unsigned int, 3>"> {};
template <> struct InternalKind<ID<unsigned long, 5>> : ValueTypeTraits<19, "db::ID<long unsigned int, 5>"> {};
template <> struct InternalKind<ID<unsigned short, 4>> : ValueTypeTraits<20, "db::ID<short unsigned int, 4>"> {};
// The name is a fixed literal, so it stays the same whatever the standard library calls its string
// type.
template <> struct InternalKind<std::string> : ValueTypeTraits<21, "std::__cxx11::basic_string<char>"> {};
template <> struct InternalKind<ValueType> : ValueTypeTraits<22, "db::ValueType"> {};
template <> struct InternalKind<TemplateCommitHash<1>> : ValueTypeTraits<24, "db::TemplateCommitHash<1>"> {};
template <> struct InternalKind<PropertyType> : ValueTypeTraits<27, "db::PropertyType"> {};
template <> struct InternalKind<PropertyNull> : ValueTypeTraits<28, "db::PropertyNull"> {};
template <> struct InternalKind<double> : ValueTypeTraits<30, "double"> {};
template <> struct InternalKind<CustomBool> : ValueTypeTraits<31, "db::CustomBool"> {};
// Separate from std::string (21): this type only refers to characters owned elsewhere. The
// optional forms differ likewise, 46 for the view and 48 for the string.
template <> struct InternalKind<std::string_view> : ValueTypeTraits<32, "std::basic_string_view<char>"> {};
template <> struct InternalKind<std::span<const float>> : ValueTypeTraits<33, "std::span<const float>"> {};
// An optional has a kind of its own, with no fixed offset from the plain type: unsigned long goes
// from 8 to 42, long from 7 to 43.
template <> struct InternalKind<std::optional<unsigned long>> : ValueTypeTraits<42, "std::optional<long unsigned int>"> {};
template <> struct InternalKind<std::optional<long>> : ValueTypeTraits<43, "std::optional<long int>"> {};
template <> struct InternalKind<std::optional<double>> : ValueTypeTraits<44, "std::optional<double>"> {};
template <> struct InternalKind<std::optional<CustomBool>> : ValueTypeTraits<45, "std::optional<db::CustomBool>"> {};
template <> struct InternalKind<std::optional<std::string_view>> : ValueTypeTraits<46, "std::optional<std::basic_string_view<char> >"> {};
template <> struct InternalKind<std::optional<std::span<const float>>> : ValueTypeTraits<47, "std::optional<std::span<const float> >"> {};
template <> struct InternalKind<std::optional<std::string>> : ValueTypeTraits<48, "std::optional<std::__cxx11::basic_string<char> >"> {};
// The const is part of the match, so a pointer to non-const CommitBuilder has no kind. A forward
// declaration is enough, as only the pointer type is used.
template <> struct InternalKind<const CommitBuilder*> : ValueTypeTraits<53, "const db::CommitBuilder*"> {};
template <> struct InternalKind<const Change*> : ValueTypeTraits<54, "const db::Change*"> {};
template <> struct InternalKind<ListView> : ValueTypeTraits<56, "db::ListView"> {};
template <> struct InternalKind<ListElementView> : ValueTypeTraits<57, "db::ListElementView"> {};
// clang-format on

// Internal kinds that no value type of this client may take.
constexpr bool isReservedInternalKind(uint8_t kind) {
    // Together with the kinds given above, these numbers cover 1 to 57 without overlap. A new
    // value type therefore needs a number outside that range, such as 58, and one that no other
    // specialization has: the compiler accepts the same number twice.
    constexpr uint8_t reserved[] = {1,  2,  3,  4,  5,  6,  9,  10, 17, 23, 25, 26, 29, 34,
                                    35, 36, 37, 38, 39, 40, 41, 49, 50, 51, 52, 55};
    for (uint8_t r : reserved) {
        if (r == kind) {
            return true;
        }
    }
    // False means only "not reserved", not "free": 8 gives false although unsigned long has it,
    // and so does the unassigned 58.
    return false;
}

}  // namespace db

// Test table of the 35 (wire type, wire kind) pairs a schema accepts and the column class each
// decodes into, written out independently of the decoder's own table.
#pragma once

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/TypeList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net::proto::test {

// The kind code serves only the check below and is not kept as a member; tests read type, kind and
// Column.
template <uint32_t Type, uint8_t Kind, class C, uint16_t KindCode>
struct WireCase {
    static constexpr uint32_t type = Type;
    static constexpr uint8_t kind = Kind;
    using Column = C;
    // The check runs when a WireCase is instantiated, for example when a test reads W::type.
    // Naming one as a template argument does not by itself trigger it.
    static_assert(C::kindCode == KindCode, "the class does not have the kind code the protocol names");
};

// In the table, kind 0 goes with Vec<T>, 1 with Vec<Opt<T>>, 2 with Const<T> and 3 with
// Const<Opt<T>>. Where a type has both forms, the constant's code is the vector's plus 0x100, as
// in 0x12A and 0x22A.
template <class T>
using Vec = db::ColumnVector<T>;
template <class T>
using Const = db::ColumnConst<T>;
// The optional wraps the element and not the column, so a column of optionals is a different class
// with a kind code of its own.
template <class T>
using Opt = std::optional<T>;
using IdList = std::vector<db::ID<unsigned long, 0>>;
using Embedding = std::span<const float>;

// clang-format off
using WireCases = db::TypeList<
    WireCase<0, 0, Vec<unsigned long>, 0x108>, WireCase<0, 1, Vec<Opt<unsigned long>>, 0x12A>,
    WireCase<0, 2, Const<unsigned long>, 0x208>, WireCase<0, 3, Const<Opt<unsigned long>>, 0x22A>,
    WireCase<1, 0, Vec<long>, 0x107>, WireCase<1, 1, Vec<Opt<long>>, 0x12B>,
    WireCase<1, 2, Const<long>, 0x207>, WireCase<1, 3, Const<Opt<long>>, 0x22B>,
    WireCase<2, 0, Vec<double>, 0x11E>, WireCase<2, 1, Vec<Opt<double>>, 0x12C>,
    WireCase<2, 2, Const<double>, 0x21E>, WireCase<2, 3, Const<Opt<double>>, 0x22C>,
    WireCase<3, 0, Vec<std::string>, 0x115>, WireCase<3, 1, Vec<Opt<std::string>>, 0x130>,
    WireCase<3, 2, Const<std::string>, 0x215>, WireCase<3, 3, Const<Opt<std::string>>, 0x230>,
    WireCase<4, 0, Vec<db::CustomBool>, 0x11F>, WireCase<4, 1, Vec<Opt<db::CustomBool>>, 0x12D>,
    WireCase<4, 2, Const<db::CustomBool>, 0x21F>, WireCase<4, 3, Const<Opt<db::CustomBool>>, 0x22D>,
    WireCase<5, 0, Vec<IdList>, 0x10E>,
    WireCase<6, 0, Vec<Embedding>, 0x121>, WireCase<6, 1, Vec<Opt<Embedding>>, 0x12F>,
    WireCase<6, 2, Const<Embedding>, 0x221>, WireCase<6, 3, Const<Opt<Embedding>>, 0x22F>,
    WireCase<7, 0, Vec<db::EntityList>, 0x10F>,
    WireCase<8, 0, Vec<db::ValueType>, 0x116>,
    WireCase<11, 0, Vec<db::ID<unsigned long, 1>>, 0x10C>,
    WireCase<12, 0, Vec<db::ID<unsigned long, 2>>, 0x10D>,
    WireCase<13, 0, Vec<db::ID<unsigned long, 3>>, 0x112>,
    WireCase<14, 0, Vec<db::ID<unsigned short, 4>>, 0x114>,
    WireCase<15, 0, Vec<db::ID<unsigned long, 5>>, 0x113>,
    WireCase<16, 0, Vec<db::ID<unsigned int, 6>>, 0x110>,
    WireCase<18, 0, Vec<db::TemplateCommitHash<1>>, 0x118>,
    WireCase<19, 2, Const<db::PropertyNull>, 0x21C>>;
// clang-format on

static_assert(WireCases::size == 35);

// Calls f.template operator()<W>() for every case W, in table order.
template <class F>
void forEachWireCase(F&& f) {
    // The list is passed only so that the compiler can deduce Ws from it. The fold over the comma
    // operator calls f once per case from left to right and drops the results. The word template
    // is needed because the type of f depends on F. A caller can pass a lambda such as [&]<class
    // W>() { ... }, which then sees each case as a type and can use its members in constant
    // expressions.
    [&]<class... Ws>(db::TypeList<Ws...>) { (f.template operator()<Ws>(), ...); }(WireCases{});
}

}  // namespace net::proto::test

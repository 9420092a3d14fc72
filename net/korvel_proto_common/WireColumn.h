// The building blocks of the wire column table (WireColumnTable.h): a wire type with the kinds it
// comes in, and the rows it gives, one per accepted (wire type, kind) pair.
#pragma once

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/FixedString.h"
#include "storage/columns/TypeList.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace net::proto {

// The column kind byte of a schema entry. Codes above OPTIONAL_CONST are invalid.
enum class WireKind : uint8_t {
    VECTOR = 0,
    OPTIONAL_VECTOR = 1,
    CONSTANT = 2,
    OPTIONAL_CONST = 3,
};

inline constexpr uint8_t wireKindCount = 4;

// The names of the kinds in the table that the Python package reads and in messages.
inline constexpr std::array<std::string_view, wireKindCount> wireKindNames = {"VECTOR", "OPTIONAL_VECTOR",
                                                                              "CONSTANT", "OPTIONAL_CONST"};

// The kinds a wire type comes in, one bit per WireKind.
inline constexpr uint8_t vectorOnly = 1 << static_cast<uint8_t>(WireKind::VECTOR);
inline constexpr uint8_t constantOnly = 1 << static_cast<uint8_t>(WireKind::CONSTANT);
inline constexpr uint8_t everyKind = (1 << wireKindCount) - 1;

// The "dtypes" name of a wire type whose columns `query` has no Python form for.
inline constexpr db::FixedString noPythonForm = "";

// One wire type: its code in a schema entry, its name, the value type of its columns, the kinds it
// comes in, the type name that "dtypes" reports for its columns and the Arrow type of its columns
// (a tag of storage/arrow/ArrowTypes.h).
template <uint32_t Code, db::FixedString Name, class T, uint8_t Kinds, db::FixedString DtypeName, class Arrow>
struct WireType {
    static constexpr uint32_t code = Code;
    static constexpr auto name = Name;
    using Value = T;
    static constexpr uint8_t kinds = Kinds;
    static constexpr auto dtypeName = DtypeName;
    using ArrowType = Arrow;

    static constexpr bool comesIn(WireKind kind) { return (kinds >> static_cast<uint8_t>(kind) & 1) != 0; }
};

namespace detail {

template <WireKind Kind, class T>
struct ColumnOfKind;
template <class T>
struct ColumnOfKind<WireKind::VECTOR, T> {
    using type = db::ColumnVector<T>;
};
template <class T>
struct ColumnOfKind<WireKind::OPTIONAL_VECTOR, T> {
    using type = db::ColumnVector<std::optional<T>>;
};
template <class T>
struct ColumnOfKind<WireKind::CONSTANT, T> {
    using type = db::ColumnConst<T>;
};
template <class T>
struct ColumnOfKind<WireKind::OPTIONAL_CONST, T> {
    using type = db::ColumnConst<std::optional<T>>;
};

}  // namespace detail

// One accepted (wire type, kind) pair: the column class its columns decode into, and whether
// `query` takes them.
//
// The query policy: `query` refuses a pair when its wire type has no Python form (identifier lists)
// or when it is a nullable constant (a constant is repeated for every row, and its Python forms
// have no null). The decoder still decodes such columns, so that a consumer with a form for them
// can read them; `query` refuses them as soon as the first batch reaches it, before taking a value.
template <class Type, WireKind Kind>
struct WireColumn {
    using WireTypeOf = Type;
    static constexpr uint32_t type = Type::code;
    static constexpr uint8_t kind = static_cast<uint8_t>(Kind);
    using Column = typename detail::ColumnOfKind<Kind, typename Type::Value>::type;
    // Rows are dispatched on like column classes (db::visitKind).
    static constexpr uint16_t kindCode = Column::kindCode;
    static constexpr bool takenByQuery = Type::dtypeName.length() > 0 && Kind != WireKind::OPTIONAL_CONST;
};

namespace detail {

template <class Type, WireKind Kind>
using RowIfComesIn =
    std::conditional_t<Type::comesIn(Kind), db::TypeList<WireColumn<Type, Kind>>, db::TypeList<>>;

template <class Type>
using RowsOfType =
    db::ConcatTypeLists<RowIfComesIn<Type, WireKind::VECTOR>, RowIfComesIn<Type, WireKind::OPTIONAL_VECTOR>,
                        RowIfComesIn<Type, WireKind::CONSTANT>, RowIfComesIn<Type, WireKind::OPTIONAL_CONST>>;

template <class TypeList>
struct RowsOf;
template <class... Types>
struct RowsOf<db::TypeList<Types...>> {
    using type = db::ConcatTypeLists<RowsOfType<Types>...>;
};

template <class Row>
struct IsTakenByQuery : std::bool_constant<Row::takenByQuery> {};

template <class Row>
struct IsVectorRow : std::bool_constant<Row::Column::containerKind == db::ContainerKind::Vector> {};

template <class Rows>
struct ColumnsOf;
template <class... Rows>
struct ColumnsOf<db::TypeList<Rows...>> {
    using type = db::TypeList<typename Rows::Column...>;
};

}  // namespace detail

// The rows of a list of wire types, by type and then by kind code.
template <class WireTypes>
using WireColumnsOf = typename detail::RowsOf<WireTypes>::type;

// The column classes of a list of rows.
template <class Rows>
using ColumnClassesOf = typename detail::ColumnsOf<Rows>::type;

}  // namespace net::proto

// The Arrow types that result columns take, one tag each. The wire column table names the tag of
// every wire type, and the column export writes the layout the tag stands for.
#pragma once

#include "storage/arrow/ArrowField.h"

#include <cstdint>
#include <string>

namespace db::arrow {

// Each tag's `field` is the Arrow field of a column of that type named `name`; `nullable` says
// whether its kind may hold nulls.

// 64-bit numbers; `Word` is the element type of their values buffer.
struct Int64 {
    using Word = long;
    static ArrowField field(std::string name, bool nullable);
};
struct UInt64 {
    using Word = uint64_t;
    static ArrowField field(std::string name, bool nullable);
};
struct Float64 {
    using Word = double;
    static ArrowField field(std::string name, bool nullable);
};

// Bools, bit-packed.
struct Bool {
    static ArrowField field(std::string name, bool nullable);
};

// utf8: 32-bit offsets and one byte block.
struct Utf8 {
    static ArrowField field(std::string name, bool nullable);
};

// Lists of fixed-width items; `Item` is the element type of the child's values buffer.
struct Float32List {
    using Item = float;
    static ArrowField field(std::string name, bool nullable);
};
struct UInt64List {
    using Item = uint64_t;
    static ArrowField field(std::string name, bool nullable);
};

// list<struct<type: utf8 ("node" or "edge"), id: uint64>>.
struct EntityRefList {
    static ArrowField field(std::string name, bool nullable);
};

// Arrow's null type: no buffers, nullable whatever the kind.
struct Null {
    static ArrowField field(std::string name, bool nullable);
};

template <class Type>
concept WordType = requires { typename Type::Word; };

template <class Type>
concept ItemListType = requires { typename Type::Item; };

}  // namespace db::arrow

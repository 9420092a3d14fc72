// The Arrow fields of the column type tags.
#include "storage/arrow/ArrowTypes.h"

#include <utility>

namespace db::arrow {

namespace {

// The braces follow the member order of ArrowField: format, name, nullable, children.
ArrowField leaf(const char* format, std::string name, bool nullable) { return {format, std::move(name), nullable, {}}; }

// Overwrites the item's name, so callers can pass an empty one. Float32List, for example, gives
// "+l" with a single child "item" of format "f".
ArrowField listOf(ArrowField item, std::string name, bool nullable) {
    item.name = "item";
    return {"+l", std::move(name), nullable, {std::move(item)}};
}

}  // namespace

ArrowField Int64::field(std::string name, bool nullable) { return leaf("l", std::move(name), nullable); }

ArrowField UInt64::field(std::string name, bool nullable) { return leaf("L", std::move(name), nullable); }

ArrowField Float64::field(std::string name, bool nullable) { return leaf("g", std::move(name), nullable); }

ArrowField Bool::field(std::string name, bool nullable) { return leaf("b", std::move(name), nullable); }

ArrowField Utf8::field(std::string name, bool nullable) { return leaf("u", std::move(name), nullable); }

ArrowField Float32List::field(std::string name, bool nullable) {
    return listOf(leaf("f", "", true), std::move(name), nullable);
}

ArrowField UInt64List::field(std::string name, bool nullable) {
    return listOf(leaf("L", "", true), std::move(name), nullable);
}

ArrowField EntityRefList::field(std::string name, bool nullable) {
    // The order of the children matters, since Arrow matches a struct's child arrays to its child
    // fields by position: type first, then id.
    ArrowField entry{"+s", "", true, {leaf("u", "type", true), leaf("L", "id", true)}};
    return listOf(std::move(entry), std::move(name), nullable);
}

// Ignores the flag, because every row of Arrow's null type is null: passing false still gives a
// nullable field.
ArrowField Null::field(std::string name, bool) { return leaf("n", std::move(name), true); }

}  // namespace db::arrow

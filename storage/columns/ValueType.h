// The one-byte enumeration of property value types and its table of display names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace db {

enum class ValueType : uint8_t {
    Invalid = 0,
    Int64 = 1,
    UInt64 = 2,
    Double = 3,
    String = 4,
    Bool = 5,
    Embedding = 6,
};

inline constexpr std::array<std::string_view, 7> valueTypeNames = {
    "Invalid", "Int64", "UInt64", "Double", "String", "Bool", "Embedding",
};

// A stored byte may lie outside the enumeration; such a value has no name, and the table is
// never read past its end.
constexpr std::optional<std::string_view> valueTypeName(ValueType type) {
    const auto index = static_cast<uint8_t>(type);
    if (index >= valueTypeNames.size()) {
        return std::nullopt;
    }
    return valueTypeNames[index];
}

static_assert(sizeof(ValueType) == 1);

}  // namespace db

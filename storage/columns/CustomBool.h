// A one-byte boolean of its own type: 0 is false, 1 is true, and any other byte reads as true.
#pragma once

#include <cstdint>

namespace db {

class CustomBool {
public:
    constexpr CustomBool() = default;
    constexpr explicit CustomBool(bool value) : _byte(value ? 1 : 0) {}

    // Keeps the byte as stored, also bytes other than 0 and 1.
    static constexpr CustomBool fromByte(uint8_t byte) {
        CustomBool result;
        result._byte = byte;
        return result;
    }

    constexpr uint8_t getByte() const { return _byte; }
    constexpr explicit operator bool() const { return _byte != 0; }

    constexpr bool operator==(const CustomBool&) const = default;

private:
    uint8_t _byte = 0;
};

static_assert(sizeof(CustomBool) == 1);

}  // namespace db

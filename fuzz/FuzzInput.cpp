// Field reader over a fuzz input.
#include "fuzz/FuzzInput.h"

#include <algorithm>

namespace fuzz {

// Cuts fields off the front of a shrinking view; all reads go through bytes, which clamps them to
// what is left. Returned views point into the caller's buffer, which must outlive them.
FuzzInput::FuzzInput(const uint8_t* data, size_t size)
    : _rest(reinterpret_cast<const char*>(data), size) {}

uint8_t FuzzInput::byte() {
    const std::string_view b = bytes(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

uint16_t FuzzInput::word16() {
    // Read in its own statement, since the operands of | have no fixed order; bytes 34 12 then
    // give 0x1234.
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
}

uint64_t FuzzInput::word64() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 8) {
        value |= uint64_t{byte()} << shift;
    }
    return value;
}

std::string_view FuzzInput::bytes(size_t n) {
    const std::string_view taken = _rest.substr(0, std::min(n, _rest.size()));
    _rest.remove_prefix(taken.size());
    return taken;
}

std::string_view FuzzInput::shortField() { return bytes(byte()); }

std::string_view FuzzInput::rest() { return bytes(_rest.size()); }

}  // namespace fuzz

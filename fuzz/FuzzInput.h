// A reader that cuts a fuzz input into the fields a target needs; an input too short for a field
// yields what is left (a short or empty field), never a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size);

    bool empty() const { return _rest.empty(); }
    size_t remaining() const { return _rest.size(); }

    // One byte; 0 when the input is exhausted.
    uint8_t byte();
    // Little-endian 16 and 64-bit words; missing high bytes are 0.
    uint16_t word16();
    uint64_t word64();
    // Up to n bytes.
    std::string_view bytes(size_t n);
    // A field of one length byte, then up to that many bytes.
    std::string_view shortField();
    // Everything that is left.
    std::string_view rest();

private:
    std::string_view _rest;
};

}  // namespace fuzz

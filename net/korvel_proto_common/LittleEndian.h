// Little-endian, unaligned loads and stores of wire integers, independent of the host's byte order.
#pragma once

#include <cstdint>

namespace net::proto {

inline uint32_t loadLittleEndian32(const char* src) {
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void storeLittleEndian32(uint32_t value, char* dst) {
    for (int i = 0; i < 4; ++i) {
        dst[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
    }
}

}  // namespace net::proto

// UTF-8 as the client accepts it in texts from the wire, and how a received text is shown in a
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace db {

// The high bits of every byte of `text`, ORed together: 0 when all are ASCII. A word at a time,
// and the last bytes by loads that overlap, so that a short text costs a few instructions.
inline uint64_t highBitsOf(std::string_view text) {
    const auto load = [&]<class W>(W, size_t at) {
        W word;
        std::memcpy(&word, text.data() + at, sizeof(W));
        return static_cast<uint64_t>(word);
    };
    const size_t n = text.size();
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bits |= load(uint64_t{}, i);
    }
    if (n >= 8) {
        bits |= load(uint64_t{}, n - 8);
    } else if (n >= 4) {
        bits |= load(uint32_t{}, 0) | load(uint32_t{}, n - 4);
    } else if (n > 0) {
        bits |= static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[n / 2]) |
                static_cast<unsigned char>(text[n - 1]);
    }
    return bits & 0x8080808080808080ULL;
}

// Whether every byte is below 0x80; the common case, checked without a call.
inline bool isAscii(std::string_view text) { return highBitsOf(text) == 0; }

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF are not well-formed); npos when all are.
size_t invalidUtf8Offset(std::string_view text);

// Whether a byte continues a multi-byte sequence (10xxxxxx): a text that starts with one is not
// well-formed on its own.
inline bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The text between double quotes for a message: well-formed UTF-8 as it is, except control
// characters, '"' and '\', which are escaped as \xNN like every byte outside a well-formed sequence.
std::string quotedForMessage(std::string_view text);

}  // namespace db

// Checking UTF-8 eight ASCII bytes at a time, and quoting received texts for messages.
#include "storage/columns/Utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace db {

namespace {

// Walks a text from the front. A word whose eight bytes are all ASCII is skipped whole; anywhere
// else sequenceLength measures one sequence, and its 0 marks a byte that starts nothing
// well-formed. invalidUtf8Offset stops at that byte, while quotedForMessage escapes it and goes
// on.
constexpr uint64_t highBits = 0x8080808080808080ULL;

// The length of the well-formed sequence at text[i], or 0.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would make an overlong form, and after ED one above 9F a
        // surrogate: ED A0 80 would be U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so byte(1) is not read past the end of a text cut off inside a
    // sequence.
    if (i + length > text.size() || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (!isContinuationByte(text[i + k])) {
            return 0;
        }
    }
    return length;
}

}  // namespace

size_t invalidUtf8Offset(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof(word));
            if ((word & highBits) == 0) {
                i += 8;
                continue;
            }
        }
        const size_t length = sequenceLength(text, i);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

std::string quotedForMessage(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = byte < 0x80 ? 1 : sequenceLength(text, i);
        if (length == 0 || byte < 32 || byte == 127 || byte == '"' || byte == '\\') {
            out += fmt::format("\\x{:02x}", byte);
            // Moving on by a single byte lets whatever follows a broken sequence be judged afresh:
            // E2 82 41 comes out as \xe2\x82A.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out + '"';
}

}  // namespace db

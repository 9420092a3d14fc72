// UTF-8 as the client accepts it in texts from the wire, and how a received text is shown in a
// message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace db {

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

// Checking and quoting the texts of a request.
#include "net/korvel_proto_client/RequestTexts.h"

#include <fmt/format.h>

#include <algorithm>

namespace net::proto {

bool containsUnsafeByte(std::string_view text, unsigned char minAllowed, std::string_view forbidden) {
    return std::any_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < minAllowed || byte == 127 || forbidden.find(c) != std::string_view::npos;
    });
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace net::proto

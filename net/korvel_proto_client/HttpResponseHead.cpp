// Reading the status line and the Connection header of a response head.
#include "net/korvel_proto_client/HttpResponseHead.h"

#include "errors/KorvelException.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace net::proto {

namespace {

// The decimal status code of an HTTP status line; an empty code text is 0.
int32_t parseStatusCode(std::string_view code) {
    int32_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') {
            throw ProtocolException("Malformed HTTP status code");
        }
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With value 214748364,
        // digit 7 passes and gives 2147483647, while digit 8 lowers the limit to 214748363 and is
        // refused.
        if (value > (std::numeric_limits<int32_t>::max() - digit) / 10) {
            throw ProtocolException("Malformed HTTP status code");
        }
        value = value * 10 + digit;
    }
    return value;
}

// The reason phrase of a status line for a message: a blank before it, printable ASCII as it is,
// other bytes as \xNN, at most 64 bytes of it.
std::string reasonText(std::string_view reason) {
    constexpr size_t shownBytes = 64;
    std::string out;
    for (const char c : reason.substr(0, shownBytes)) {
        // As a plain char, a byte from 0x80 up could be negative; unsigned, it compares and prints
        // as two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        out += byte >= 32 && byte < 127 ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
    }
    return out.empty() ? out : " " + out;
}

void checkStatusLine(std::string_view head) {
    const std::string_view statusLine = head.substr(0, head.find("\r\n"));
    // In "HTTP/1.1 403 Forbidden" the first blank ends the version, which is not looked at, and
    // the second separates the code 403 from its reason.
    const size_t blank = statusLine.find(' ');
    if (statusLine.empty() || blank == std::string_view::npos) {
        throw ProtocolException("Malformed HTTP response status line");
    }
    const std::string_view afterBlank = statusLine.substr(blank + 1);
    const size_t codeEnd = afterBlank.find(' ');
    // Without a second blank codeEnd is npos and the code runs to the end of the line, so
    // "HTTP/1.1 200" passes. Two blanks after the version give an empty code, reported as HTTP 0.
    const int32_t status = parseStatusCode(afterBlank.substr(0, codeEnd));
    if (status == 401 || status == 403) {
        const std::string_view reason = codeEnd == std::string_view::npos ? "" : afterBlank.substr(codeEnd + 1);
        throw AuthenticationException(fmt::format("Server returned HTTP {}{}", status, reasonText(reason)));
    }
    if (status != 200) {
        throw ProtocolException(fmt::format("Server returned HTTP {}", status));
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 turns an ASCII capital into its small letter. Some other
               // characters also fall together, but not with letters, so comparing with a word
               // made of letters is exact.
               return (x | 0x20) == (y | 0x20);
           });
}

std::string_view trimmed(std::string_view token) {
    // For a token of blanks only, npos is capped to the size and the token becomes empty; below,
    // npos + 1 wraps to 0 and the result is empty too.
    token.remove_prefix(std::min(token.find_first_not_of(" \t"), token.size()));
    return token.substr(0, token.find_last_not_of(" \t") + 1);
}

bool listsClose(std::string_view value) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (equalsIgnoringCase(trimmed(value.substr(0, comma)), "close")) {
            return true;
        }
        // With "keep-alive, Close" the first round fails and leaves " Close", which matches once
        // trimmed. Without a further comma the value becomes empty and ends the loop.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return false;
}

// Whether a response head has a Connection header whose value lists the token "close".
bool asksToClose(std::string_view head) {
    // Starting at the first line break passes over the status line.
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), "connection") &&
            listsClose(line.substr(colon + 1))) {
            return true;
        }
        // The last header has no line break after it, so its end is the head's size and the search
        // stops there.
        lineStart = lineEnd < head.size() ? lineEnd : std::string_view::npos;
    }
    return false;
}

}  // namespace

HttpResponseHead parseHttpResponseHead(std::string_view head) {
    if (head.empty()) {
        throw ProtocolException("Malformed HTTP response status line");
    }
    // Comes first, so a refused status throws before the headers are read.
    checkStatusLine(head);
    return {asksToClose(head)};
}

}  // namespace net::proto

// Checking, encoding and writing the header fields a caller adds to every request.
#include "net/korvel_proto_client/RequestHeaders.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/RequestTexts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace net::proto {

namespace {

// The header fields the client writes itself, whose copies would contradict its own.
constexpr std::array<std::string_view, 5> ownHeaderNames = {"host", "content-length", "content-type", "connection",
                                                            "authorization"};

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        }
        for (size_t j = 0; j < 4; ++j) {
            out += j <= count ? alphabet[(group >> (18 - 6 * j)) & 63] : '=';
        }
    }
    return out;
}

// ASCII alone: the <cctype> functions follow the locale, which the interpreter sets from the environment.
bool isAsciiLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An HTTP token (RFC 9110 tchar): letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view name) {
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return isAsciiLetterOrDigit(c) || marks.find(c) != std::string_view::npos;
    });
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

void checkHeaderName(const std::string& name, const std::vector<std::string>& earlierNames) {
    if (!isToken(name)) {
        throw InvalidSettingException(fmt::format(
            "Invalid header name {}: it must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)", quoted(name)));
    }
    const std::string lower = lowerCase(name);
    if (std::find(ownHeaderNames.begin(), ownHeaderNames.end(), lower) != ownHeaderNames.end()) {
        throw InvalidSettingException(fmt::format(
            "Invalid header {}: the client sets it itself (credentials are given as auth or token)", quoted(name)));
    }
    if (std::find(earlierNames.begin(), earlierNames.end(), lower) != earlierNames.end()) {
        throw InvalidSettingException(fmt::format("Invalid header {}: it is given twice", quoted(name)));
    }
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
    if (containsUnsafeByte(user, 32, ":")) {
        throw InvalidSettingException("Invalid auth: the user name must not contain ':' or control characters");
    }
    if (containsUnsafeByte(password, 32, "")) {
        throw InvalidSettingException("Invalid auth: the password must not contain control characters");
    }
    std::string pair(user);
    pair += ':';
    pair += password;
    return "Basic " + base64(pair);
}

std::string bearerAuthorization(std::string_view token) {
    if (token.empty() || containsUnsafeByte(token, 33, "")) {
        throw InvalidSettingException("Invalid token: it must not be empty nor contain blanks or control characters");
    }
    return "Bearer " + std::string(token);
}

void checkHeaderFields(const HeaderFields& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        checkHeaderName(name, names);
        if (containsUnsafeByte(value, 32, "")) {
            throw InvalidSettingException(
                fmt::format("Invalid header {}: its value must not contain control characters", quoted(name)));
        }
        names.push_back(lowerCase(name));
    }
}

void appendHeaderLines(std::string& head, std::string_view authorization, const HeaderFields& headers) {
    if (!authorization.empty()) {
        head += "Authorization: ";
        head += authorization;
        head += "\r\n";
    }
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
}

}  // namespace net::proto

// The scanner of parameter tokens: one pass over the query text that skips what is quoted or
// commented and reads what follows each remaining '$'.
#include "bindings/QueryParameterTokens.h"

#include <array>
#include <cstdint>

namespace pybindings {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Non-ASCII bytes count as name characters: Cypher names may hold any letter, and a byte of a
// character that is not one would still merge with a literal beside it.
bool isNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }

bool isNameByte(unsigned char c) { return isNameStart(c) || isDigit(c); }

// The bytes where the scan has something to decide; every other byte is skipped at once.
constexpr std::array<bool, 256> decisionBytes = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view("'\"`/$")) {
        table[c] = true;
    }
    return table;
}();

size_t endOfQuoted(std::string_view text, size_t open) {
    const char quote = text[open];
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return text.size();
}

// A doubled backtick inside a quoted name is one backtick: the name closes and opens again at
// once, so the next backtick needs no special case.
size_t endOfBackticked(std::string_view text, size_t open) {
    const size_t close = text.find('`', open + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
}

size_t endOfComment(std::string_view text, size_t slash) {
    if (text[slash + 1] == '/') {
        const size_t lineEnd = text.find_first_of("\r\n", slash + 2);
        return lineEnd == std::string_view::npos ? text.size() : lineEnd;
    }
    const size_t close = text.find("*/", slash + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
}

bool startsComment(std::string_view text, size_t i) {
    return i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*');
}

class TokenReader {
public:
    TokenReader(std::string_view text, ParameterScan& scan) : _text(text), _scan(scan) {}

    // Reads the token at the '$' at `dollar`; returns the offset after it, or npos after a refusal.
    size_t read(size_t dollar) {
        if (gluedBefore(dollar)) {
            return refuse(dollar, "stands right after a name, number, '.' or '$', with which its value would merge");
        }
        const size_t start = dollar + 1;
        const unsigned char first = start < _text.size() ? static_cast<unsigned char>(_text[start]) : 0;
        size_t end = 0;
        std::string name;
        if (isNameStart(first) || isDigit(first)) {
            end = start;
            while (end < _text.size() && isNameByte(static_cast<unsigned char>(_text[end]))) {
                ++end;
            }
            name = _text.substr(start, end - start);
            if (isDigit(first) && !allDigits(name)) {
                return refuse(dollar, "is followed by a name that starts with a digit");
            }
        } else if (first == '`') {
            end = readQuotedName(start, name);
            if (end == std::string_view::npos) {
                return refuse(dollar, "is followed by a quoted name without its closing backtick");
            }
            if (name.empty()) {
                return refuse(dollar, "is followed by an empty quoted name");
            }
        } else {
            return refuse(dollar, "is not followed by a parameter name");
        }
        if (gluedAfter(end)) {
            return refuse(dollar, "is followed right away by text with which its value would merge");
        }
        _scan.tokens.push_back(ParameterToken{dollar, end - dollar, std::move(name)});
        return end;
    }

private:
    // A '.' before is a property access ("n.$x" would become "n.5"), but ".." a range's, as in a
    // slice "list[1..$n]": the literal then stands where a number could be written.
    bool gluedBefore(size_t dollar) const {
        if (dollar == 0) {
            return false;
        }
        const auto c = static_cast<unsigned char>(_text[dollar - 1]);
        if (c == '.') {
            return dollar < 2 || _text[dollar - 2] != '.';
        }
        return isNameByte(c) || c == '$';
    }

    bool gluedAfter(size_t end) const {
        if (end >= _text.size()) {
            return false;
        }
        const auto c = static_cast<unsigned char>(_text[end]);
        return isNameByte(c) || (c == '.' && end + 1 < _text.size() && isDigit(static_cast<unsigned char>(_text[end + 1])));
    }

    static bool allDigits(std::string_view name) {
        for (const char c : name) {
            if (!isDigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    }

    // The name between the backtick at `open` and its closing one into `name`; returns the offset
    // after the closing backtick, npos when there is none.
    size_t readQuotedName(size_t open, std::string& name) const {
        size_t i = open + 1;
        while (true) {
            const size_t close = _text.find('`', i);
            if (close == std::string_view::npos) {
                return std::string_view::npos;
            }
            name.append(_text.substr(i, close - i));
            if (close + 1 < _text.size() && _text[close + 1] == '`') {
                name += '`';
                i = close + 2;
                continue;
            }
            return close + 1;
        }
    }

    size_t refuse(size_t dollar, const char* why) {
        _scan.error = why;
        _scan.errorOffset = dollar;
        return std::string_view::npos;
    }

    std::string_view _text;
    ParameterScan& _scan;
};

}  // namespace

ParameterScan scanParameterTokens(std::string_view text) {
    ParameterScan scan;
    TokenReader reader(text, scan);
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!decisionBytes[c]) {
            ++i;
        } else if (c == '\'' || c == '"') {
            i = endOfQuoted(text, i);
        } else if (c == '`') {
            i = endOfBackticked(text, i);
        } else if (c == '/') {
            i = startsComment(text, i) ? endOfComment(text, i) : i + 1;
        } else {
            i = reader.read(i);
            if (i == std::string_view::npos) {
                break;
            }
        }
    }
    return scan;
}

std::string textPosition(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // a continuation byte is part of the character before it
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace pybindings

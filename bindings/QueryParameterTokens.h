// The `$name` tokens of a Cypher query text: the places where query parameters stand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pybindings {

// One parameter token: `$name`, `$0` or `$`quoted name``.
struct ParameterToken {
    size_t offset;     // of the '$'
    size_t length;     // of the whole token, '$' included
    std::string name;  // the name, a quoted one without its backticks and with `` read as `
};

// The tokens of a text in order, or where and why a '$' cannot be read as one.
struct ParameterScan {
    std::vector<ParameterToken> tokens;
    const char* error = nullptr;  // a static text; nullptr when every '$' was a token
    size_t errorOffset = 0;       // of the '$' that `error` is about
};

// Finds the parameter tokens of the UTF-8 `text`: every '$' outside string literals (single or
// double quoted, with backslash escapes), backtick-quoted names and comments (`//` to the end of
// the line, `/* */`). A literal, name or comment without its end runs to the end of the text.
// A '$' is refused (the first one ends the scan) when no name follows it, and when the token is
// glued to the text around it: after a name character, '$' or a '.' (not "..", a range's), or
// before a name character or '.' and a digit, where the literal written in its place would merge with that text.
ParameterScan scanParameterTokens(std::string_view text);

// "line L, column C" of the byte `offset` of the UTF-8 `text`, both counted from 1, the column in
// characters.
std::string textPosition(std::string_view text, size_t offset);

}  // namespace pybindings

/*
 * Checks scanParameterTokens, which finds the $name parameters in a query text, and textPosition,
 * which turns a byte offset into a line and column. A table pairs texts with the tokens and the
 * refusal they must give, and scan results are converted to Token so that whole vectors can be
 * compared and printed. A second test scans the prefixes of one text. Both scanning tests first
 * copy the text into a heap block of exactly its size.
 */
#include "bindings/QueryParameterTokens.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pybindings::ParameterScan;
using pybindings::scanParameterTokens;
using pybindings::textPosition;

struct Token {
    size_t offset;
    // Counts the '$' and the quoting backticks too, while name holds the unquoted text: "$`x``y`"
    // has length 7 and the name "x`y".
    size_t length;
    std::string name;
};

struct Case {
    std::string text;
    // Also checked when a refusal is expected: "$a $$" must still yield the token a found before
    // it.
    std::vector<Token> tokens;
    const char* error;  // the start of the refusal's text; nullptr for none
    size_t errorOffset;
};

std::vector<Token> tokensOf(const ParameterScan& scan) {
    std::vector<Token> tokens;
    for (const auto& token : scan.tokens) {
        tokens.push_back(Token{token.offset, token.length, token.name});
    }
    return tokens;
}

bool operator==(const Token& a, const Token& b) {
    return a.offset == b.offset && a.length == b.length && a.name == b.name;
}

void PrintTo(const Token& token, std::ostream* out) {
    *out << "{" << token.offset << ", " << token.length << ", \"" << token.name << "\"}";
}

TEST(QueryParameterTokens, FindsTokensOutsideLiteralsNamesAndComments) {
    using namespace std::string_literals;
    // Offsets count bytes, not characters: "ä$b" is refused at 2. The suffix s on the text with \0
    // keeps the bytes after the NUL, which a plain literal would lose. Unclosed strings and
    // comments give neither tokens nor a refusal.
    const Case cases[] = {
        {"", {}, nullptr, 0},
        {"RETURN $a", {{7, 2, "a"}}, nullptr, 0},
        {"$a,$bc_1 $0 $123", {{0, 2, "a"}, {3, 5, "bc_1"}, {9, 2, "0"}, {12, 4, "123"}}, nullptr, 0},
        {"$`a b`,$`x``y`", {{0, 6, "a b"}, {7, 7, "x`y"}}, nullptr, 0},
        {"$\xC3\xA4x", {{0, 4, "\xC3\xA4x"}}, nullptr, 0},
        {"'$a' \"$a\" `$a` // $a\n$a", {{21, 2, "a"}}, nullptr, 0},
        {"'\\'$a' $b", {{7, 2, "b"}}, nullptr, 0},
        {"'\\\\' $b", {{5, 2, "b"}}, nullptr, 0},
        {"/* $a */$b /**/$c", {{8, 2, "b"}, {15, 2, "c"}}, nullptr, 0},
        {"// $a\r$b", {{6, 2, "b"}}, nullptr, 0},
        {"1/$a", {{2, 2, "a"}}, nullptr, 0},
        {"[1..$n]", {{4, 2, "n"}}, nullptr, 0},
        {"'a\0$b' $c"s, {{7, 2, "c"}}, nullptr, 0},
        {"'unterminated $a", {}, nullptr, 0},
        {"/* $a", {}, nullptr, 0},
        {"`$a", {}, nullptr, 0},
        {"a /", {}, nullptr, 0},
        {"'\\", {}, nullptr, 0},
        {"$", {}, "is not followed by a parameter name", 0},
        {"$a $$", {{0, 2, "a"}}, "is not followed by a parameter name", 3},
        {"x $-1", {}, "is not followed by a parameter name", 2},
        {"$1a", {}, "is followed by a name that starts with a digit", 0},
        {"$`a", {}, "is followed by a quoted name without its closing backtick", 0},
        {"$``", {}, "is followed by an empty quoted name", 0},
        {"a$b", {}, "stands right after", 1},
        {"n.$b", {}, "stands right after", 2},
        {"\xC3\xA4$b", {}, "stands right after", 2},
        {"$`a`b", {}, "is followed right away by text", 0},
        {"$a.5", {}, "is followed right away by text", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A copy of exactly the text's size, so that a read past its end is caught by the sanitizers.
        const auto bytes = std::make_unique<char[]>(c.text.size());
        std::copy(c.text.begin(), c.text.end(), bytes.get());
        const ParameterScan scan = scanParameterTokens(std::string_view(bytes.get(), c.text.size()));
        EXPECT_EQ(tokensOf(scan), c.tokens);
        if (c.error == nullptr) {
            EXPECT_EQ(scan.error, nullptr);
        } else {
            // Must stop here on null, because building a string_view from a null pointer is
            // undefined.
            ASSERT_NE(scan.error, nullptr);
            EXPECT_TRUE(std::string_view(scan.error).starts_with(c.error)) << scan.error;
            EXPECT_EQ(scan.errorOffset, c.errorOffset);
        }
    }
}

TEST(QueryParameterTokens, EveryPrefixOfATrickyTextScansWithinIt) {
    const std::string text = "RETURN '\\'$a' \"$b\\\"\" `c``$d` $`e``f` /* $g */ // $h\n$i $0 n.$j";
    // Runs from the empty text to the full one. A prefix may end in a bare '$', which is a
    // refusal, so only the tokens are checked.
    for (size_t size = 0; size <= text.size(); ++size) {
        const auto bytes = std::make_unique<char[]>(size);
        std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size), bytes.get());
        const ParameterScan scan = scanParameterTokens(std::string_view(bytes.get(), size));
        for (const auto& token : scan.tokens) {
            EXPECT_LE(token.offset + token.length, size);
            EXPECT_EQ(text[token.offset], '$');
        }
    }
}

TEST(QueryParameterTokens, PositionsCountLinesAndCharacters) {
    EXPECT_EQ(textPosition("RETURN $a", 7), "line 1, column 8");
    EXPECT_EQ(textPosition("a\n\xC3\xA4\xE2\x82\xAC $b", 8), "line 2, column 4");
    // An offset equal to the text's size is valid.
    EXPECT_EQ(textPosition("a\n", 2), "line 2, column 1");
    EXPECT_EQ(textPosition("", 0), "line 1, column 1");
}

}  // namespace

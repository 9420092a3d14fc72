// Tests of the UTF-8 rules for received texts and of how a received text is quoted in a message.
#include "storage/columns/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace db {
namespace {

TEST(Utf8, WellFormedSequencesPassAndTheFirstBadByteIsNamed) {
    struct Case {
        std::string text;
        size_t bad;
    };
    constexpr size_t none = std::string::npos;
    const Case cases[] = {
        {"", none},
        {"plain ascii text longer than a word", none},
        {"caf\xc3\xa9", none},
        {"\xe2\x82\xac and \xf0\x9f\x98\x80", none},
        {"\xf4\x8f\xbf\xbf", none},           // U+10FFFF
        {"abc\xc3", 3},                       // cut at the end
        {"\xa9", 0},                          // a continuation alone
        {"\xc0\xaf", 0},                      // overlong
        {"\xe0\x80\x80", 0},                  // overlong
        {"ok\xed\xa0\x80", 2},                // surrogate
        {"\xf4\x90\x80\x80", 0},              // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"12345678\xff", 8},
        {std::string("nul\0inside", 10), none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(invalidUtf8Offset(c.text), c.bad);
    }
}

TEST(Utf8, EveryLengthAndPositionOfAHighByteIsSeen) {
    for (size_t length = 1; length <= 40; ++length) {
        EXPECT_TRUE(isAscii(std::string(length, 'a')));
        for (size_t at = 0; at < length; ++at) {
            std::string text(length, 'a');
            text[at] = '\x80';
            EXPECT_FALSE(isAscii(text)) << length << " " << at;
        }
    }
}

TEST(Utf8, MessagesQuoteTextsWithBadBytesAndControlsEscaped) {
    EXPECT_EQ(quotedForMessage("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quotedForMessage("a\xff\"b\\\n"), "\"a\\xff\\x22b\\x5c\\x0a\"");
}

}  // namespace
}  // namespace db

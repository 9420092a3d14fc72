/*
 * Runs parseCommitHash over a table of texts and checks either the parsed number or the exact
 * error message.
 */
#include "bindings/CommitHash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pybindings::parseCommitHash;

// The value "head" stands for. Sixteen f digits parse to the same number, so the two texts cannot
// be told apart afterwards.
constexpr uint64_t kAllOnes = ~uint64_t{0};

struct Case {
    std::string text;
    uint64_t value;       // expected when error is null
    // Null marks a text that must parse.
    const char* error;
};

TEST(CommitHash, ParsesLikeFromCharsBase16) {
    // A text with no leading hex digit is invalid, and one with other characters after its digits
    // has invalid characters. Overflow is reported before trailing characters, as seventeen ones
    // and a "g" show. Leading zeros do not count towards the size: 24 zeros and "1a" give 26.
    const Case cases[] = {
        {"head", kAllOnes, nullptr},
        {"ffffffffffffffff", kAllOnes, nullptr},
        {"FFFFFFFFFFFFFFFF", kAllOnes, nullptr},
        {"0", 0, nullptr},
        {"000", 0, nullptr},
        {std::string(24, '0') + "1a", 26, nullptr},
        {"1" + std::string(15, '0'), uint64_t{1} << 60, nullptr},
        {"DeadBeef", 0xdeadbeef, nullptr},
        {"", 0, "Invalid hash value"},
        {"HEAD", 0, "Invalid hash value"},
        {" head", 0, "Invalid hash value"},
        {"head ", 0, "Invalid hash value"},
        {"x1f", 0, "Invalid hash value"},
        {"-1", 0, "Invalid hash value"},
        {"+1", 0, "Invalid hash value"},
        {"xyz", 0, "Invalid hash value"},
        {"deadbeefhead", 0, "String contains invalid characters"},
        {"0x1f", 0, "String contains invalid characters"},
        {"12g", 0, "String contains invalid characters"},
        {"12 ", 0, "String contains invalid characters"},
        {std::string("12\0", 3), 0, "String contains invalid characters"},
        {"1" + std::string(16, '0'), 0, "Too large hash value"},
        {std::string(17, '1') + "g", 0, "Too large hash value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        auto r = parseCommitHash(c.text);
        if (c.error == nullptr) {
            // A failed ASSERT ends the whole test, so later rows are not tried; the trace names
            // the row.
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.value, c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_STREQ(r.error, c.error);
        }
    }
}

}  // namespace

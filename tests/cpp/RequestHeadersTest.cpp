// The header fields a caller adds to requests: the Basic and Bearer values, and which names and
// values are refused, byte by byte, with texts that never show a value.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/RequestHeaders.h"
#include "tests/cpp/ExpectThrow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace net::proto {
namespace {

const std::string tokenMarks = "!#$%&'*+-.^_`|~";

// Compares explicit ranges, so the result does not depend on the locale and bytes from 128 up are
// no token bytes. Byte 0 is not found either, since the string's length leaves out the terminator.
bool isTokenByte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           tokenMarks.find(static_cast<char>(byte)) != std::string::npos;
}

TEST(RequestHeaders, BasicIsTheBase64OfUserColonPasswordInUtf8) {
    struct Case {
        std::string user;
        std::string password;
        std::string expected;
    };
    // User names of zero, one and two bytes give two, one and no padding signs: "a:" is two bytes
    // and becomes "YTo=". Colons in the password are kept, and the last case shows that bytes
    // which are not valid UTF-8 are encoded unchanged.
    const Case cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"test", "123\xc2\xa3", "Basic dGVzdDoxMjPCow=="},  // "123£"
        {"", "", "Basic Og=="},
        {"a", "", "Basic YTo="},
        {"ab", "", "Basic YWI6"},
        {"u", "p:with:colons", "Basic dTpwOndpdGg6Y29sb25z"},
        {"\xff", "\x80 ~", "Basic /zqAIH4="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(basicAuthorization(c.user, c.password), c.expected) << c.user;
    }
}

TEST(RequestHeaders, RefusedCredentialsShowNoneOfTheirBytes) {
    // An int counter, because an unsigned char would wrap to 0 before reaching 256 and the loop
    // would not end.
    for (int byte = 0; byte < 256; ++byte) {
        // The tested byte stands inside the text, so a check of the first or last byte alone would
        // not pass. For byte 0 the string holds a real NUL followed by x.
        const std::string text = fmt::format("s3cret{}x", static_cast<char>(byte));
        const bool control = byte < 32 || byte == 127;
        SCOPED_TRACE(byte);
        // The first colon ends the user name in Basic credentials, so one inside it would move the
        // split. The password may contain colons.
        if (control || byte == ':') {
            EXPECT_THROW_EXACT(basicAuthorization(text, "p"), InvalidSettingException,
                               "Invalid auth: the user name must not contain ':' or control characters");
        } else {
            EXPECT_NO_THROW(basicAuthorization(text, "p"));
        }
        if (control) {
            EXPECT_THROW_EXACT(basicAuthorization("u", text), InvalidSettingException,
                               "Invalid auth: the password must not contain control characters");
        } else {
            // Only the prefix is compared here; rfind with position 0 looks at the start alone.
            EXPECT_EQ(basicAuthorization("u", text).rfind("Basic ", 0), 0u);
        }
        // A blank is refused in a token but accepted in a user name and a password.
        if (control || byte == ' ') {
            EXPECT_THROW_EXACT(bearerAuthorization(text), InvalidSettingException,
                               "Invalid token: it must not be empty nor contain blanks or control characters");
        } else {
            EXPECT_EQ(bearerAuthorization(text), "Bearer " + text);
        }
    }
    EXPECT_THROW_EXACT(bearerAuthorization(""), InvalidSettingException,
                       "Invalid token: it must not be empty nor contain blanks or control characters");
}

TEST(RequestHeaders, NamesAreHttpTokensAndValuesHaveNoControlBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<unsigned char>(byte);
        const std::string text = fmt::format("X{}y", static_cast<char>(b));
        SCOPED_TRACE(byte);
        if (isTokenByte(b)) {
            EXPECT_NO_THROW(checkHeaderFields({{text, "v"}}));
        } else {
            // Control bytes, the quote and the backslash are shown as hex escapes, so a tab gives
            // \x09 and a quote \x22. Other refused bytes, such as a blank or those from 128 up,
            // appear as they are.
            const std::string shown = b < 32 || b == 127 || b == '"' || b == '\\' ? fmt::format("\\x{:02x}", b)
                                                                                  : std::string(1, char(b));
            EXPECT_THROW_EXACT(checkHeaderFields({{text, "v"}}), InvalidSettingException,
                               "Invalid header name \"X" + shown +
                                   "y\": it must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)");
        }
        if (b < 32 || b == 127) {
            // The valid X-Ok field comes first, so the check has to go past it to find the bad
            // value, and the message names the second field.
            EXPECT_THROW_EXACT(checkHeaderFields({{"X-Ok", "1"}, {"X-Value", "s3cret" + text}}),
                               InvalidSettingException,
                               "Invalid header \"X-Value\": its value must not contain control characters");
        } else {
            EXPECT_NO_THROW(checkHeaderFields({{"X-Value", text}}));
        }
    }
}

TEST(RequestHeaders, TheClientsOwnNamesAndRepeatedNamesAreRefused) {
    // The mixed spellings show that case is ignored when names are compared, while the message
    // repeats the caller's spelling.
    for (const char* name : {"Host", "content-length", "Content-Type", "CONNECTION", "Authorization"}) {
        EXPECT_THROW_EXACT(checkHeaderFields({{name, "x"}}), InvalidSettingException,
                           fmt::format("Invalid header \"{}\": the client sets it itself (credentials are given "
                                       "as auth or token)",
                                       name));
    }
    // The repeated name is found although another field stands between and the case differs; the
    // message shows the later spelling.
    EXPECT_THROW_EXACT(checkHeaderFields({{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}}), InvalidSettingException,
                       "Invalid header \"x-a\": it is given twice");
    EXPECT_THROW_EXACT(checkHeaderFields({{"", "1"}}), InvalidSettingException,
                       "Invalid header name \"\": it must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)");
    // Names that merely contain a reserved one are accepted, and so is an empty value.
    EXPECT_NO_THROW(checkHeaderFields({{"X-Host", "1"}, {"Hosts", "2"}, {"X-Empty", ""}}));
}

TEST(RequestHeaders, LinesFollowInOrderAfterTheAuthorization) {
    std::string head = "start\r\n";
    // X-B stays before X-A: the fields keep the caller's order and are not sorted. No blank line
    // is added to close the head.
    appendHeaderLines(head, "Bearer t", {{"X-B", "2"}, {"X-A", "1 and blanks"}});
    EXPECT_EQ(head, "start\r\nAuthorization: Bearer t\r\nX-B: 2\r\nX-A: 1 and blanks\r\n");
    std::string bare = "start\r\n";
    // An empty authorization writes no Authorization line at all.
    appendHeaderLines(bare, "", {});
    EXPECT_EQ(bare, "start\r\n");
}

}  // namespace
}  // namespace net::proto

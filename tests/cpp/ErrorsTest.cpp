#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::string messageOf(void (*f)()) {
    try {
        f();
    } catch (const FatalException& e) {
        return e.what();
    }
    return "<no FatalException>";
}

TEST(Errors, DefaultMessages) {
    EXPECT_STREQ(KorvelException().what(), "Something went wrong in Korvel, stopping here");
    EXPECT_STREQ(FatalException().what(), "Fatal exception: logic error.");
}

TEST(Errors, FatalIsCaughtAsItsBases) {
    try {
        throw FatalException("x");
    } catch (const KorvelException& e) {
        EXPECT_STREQ(e.what(), "x");
    }
    try {
        throw FatalException("x");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

TEST(Errors, AssertImplFormatsEvenAnEmptyMessage) {
    EXPECT_EQ(messageOf([] { korvelAssertImpl("a/b", 7, "p != nullptr", ""); }),
              "Internal Error: The assertion 'p != nullptr' failed at a/b:7\n\n");
}

TEST(Errors, AssertImplNeverInterpretsBracesInTheMessage) {
    EXPECT_EQ(messageOf([] { korvelAssertImpl("f", 1, "c", "{} {0}"); }),
              "Internal Error: The assertion 'c' failed at f:1\n{} {0}\n");
}

TEST(Errors, MacroPassesConditionTextFileLineAndFormattedMessage) {
    const int line = __LINE__ + 2;
    auto fail = [] {
        int size = 2, other = 3;
        korvelAssert(size == other, "sizes {} and {}", size, other);
    };
    try {
        fail();
        FAIL() << "no exception";
    } catch (const FatalException& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("Internal Error: The assertion 'size == other' failed at "
                              "tests/cpp/ErrorsTest.cpp:{}\nsizes 2 and 3\n",
                              line + 1));
    }
}

TEST(Errors, MacroIsSilentWhenTheConditionHolds) {
    int evaluated = 0;
    korvelAssert(++evaluated == 1, "never");
    EXPECT_EQ(evaluated, 1);
}

}  // namespace

// Tests of the exception family, the query rejection texts and the assertion routine.
#include "errors/ErrorKinds.h"
#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "errors/QueryException.h"
#include "errors/QueryStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Checks the texts and types that the exception classes and the assertion routine hand to callers.
// The kind table drives the shared checks: a macro per check is expanded over it, so a kind added
// there is tested without a new test here. The rejection tests build exceptions from raw status
// bytes and compare each accessor, and the assertion tests read the text back from a caught
// FatalException. This helper takes a plain function pointer, so its callers pass lambdas without
// captures, and it returns a marker text when nothing is thrown.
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

// Throws E three times because each handler has to be tried by itself. If E does not derive from
// the caught type, the exception escapes and the test fails.
template <class E, class Base>
void expectCaughtAsItsBaseTheRootAndStdException() {
    try {
        throw E(std::string("x"));
    } catch (const Base& e) {
        // The cast succeeds only if the reference still refers to an E, so the concrete type
        // survives being caught as a base.
        EXPECT_NE(dynamic_cast<const E*>(&e), nullptr);
    }
    try {
        throw E(std::string("x"));
    } catch (const KorvelException& e) {
        EXPECT_NE(dynamic_cast<const E*>(&e), nullptr);
        EXPECT_EQ(e.message(), "x");
    }
    try {
        throw E(std::string("x"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

// The semicolon is part of the expansion, so table entries can follow each other without
// separators.
#define EXPECT_PLAIN_KIND_CAUGHT(cls, base, ...) expectCaughtAsItsBaseTheRootAndStdException<cls, base>();
// Expands to nothing, so whatever the table passes to it produces no check.
#define DECLARED_BY_HAND(...)
#define EXPECT_PLAIN_KIND_DEFAULT_MESSAGE(cls, ...) \
    EXPECT_STREQ(cls().what(), "Something went wrong in Korvel, stopping here") << #cls;

TEST(Errors, EveryKindIsCaughtAsItsBaseAsTheRootAndAsStdException) {
    KORVEL_ERROR_KINDS(EXPECT_PLAIN_KIND_CAUGHT, DECLARED_BY_HAND)
    expectCaughtAsItsBaseTheRootAndStdException<FatalException, KorvelException>();
}

TEST(Errors, KindsWithoutMessagesOfTheirOwnDefaultToTheRootsMessage) {
    KORVEL_ERROR_KINDS(EXPECT_PLAIN_KIND_DEFAULT_MESSAGE, DECLARED_BY_HAND)
}

TEST(Errors, TheTableFindsEveryKindByItsClassName) {
    for (size_t i = 0; i < errorKinds.size(); ++i) {
        // Also rules out duplicate names: one name yields one index, which cannot equal two
        // different positions.
        EXPECT_EQ(errorKindIndex(errorKinds[i].className), i);
    }
    // An unknown name yields the table size, one past the last valid index.
    EXPECT_EQ(errorKindIndex("std::exception"), errorKinds.size());
    EXPECT_EQ(errorKinds[errorKindIndex("QueryException")].pythonName, "QueryError");
    EXPECT_EQ(errorKinds[errorKindIndex("FatalException")].pythonName, "FatalError");
}

TEST(Errors, TheMessageKeepsWhatFollowsANulByte) {
    // The explicit length 12 counts the NUL (6 + 1 + 5); without it the string would end at
    // "before".
    const std::string text("before\0after", 12);
    // With parentheses instead of braces this would declare a function, not an object.
    const ProtocolException e{std::string(text)};
    EXPECT_STREQ(e.what(), "before");
    EXPECT_EQ(e.message(), text);
}

TEST(Errors, QueryRejectionsNameTheirStatus) {
    struct Case {
        uint8_t status;
        std::string name;
        std::string message;
    };
    // Codes without a name share UNKNOWN_STATUS, and only the message adds the number; 9 is the
    // first such code and 255 the largest a uint8_t holds.
    const Case cases[] = {
        {0, "OK", "OK: text"},
        {1, "GRAPH_NOT_FOUND", "GRAPH_NOT_FOUND: text"},
        {2, "PARSE_ERROR", "PARSE_ERROR: text"},
        {3, "ANALYZE_ERROR", "ANALYZE_ERROR: text"},
        {4, "PLAN_ERROR", "PLAN_ERROR: text"},
        {5, "EXEC_ERROR", "EXEC_ERROR: text"},
        {6, "COMMIT_NOT_FOUND", "COMMIT_NOT_FOUND: text"},
        {7, "COMMIT_NOT_LOADED", "COMMIT_NOT_LOADED: text"},
        {8, "CHANGE_NOT_FOUND", "CHANGE_NOT_FOUND: text"},
        {9, "UNKNOWN_STATUS", "UNKNOWN_STATUS(9): text"},
        {255, "UNKNOWN_STATUS", "UNKNOWN_STATUS(255): text"},
    };
    for (const Case& c : cases) {
        const QueryException e(c.status, "text");
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.statusName(), c.name);
        EXPECT_EQ(queryStatusName(c.status), c.name);
        EXPECT_EQ(e.serverText(), "text");
    }
    // The separator stays even when the server's text is empty.
    EXPECT_EQ(QueryException(2, "").message(), "PARSE_ERROR: ");
}

TEST(Errors, AQueryRejectionKeepsTheServersTextByteForByte) {
    const std::string serverText("bad \xff byte\0 and after", 21);
    const QueryException e(5, serverText);
    EXPECT_EQ(e.serverText(), serverText);
    EXPECT_EQ(e.message(), "EXEC_ERROR: " + serverText);
}

TEST(Errors, AssertImplFormatsEvenAnEmptyMessage) {
    // The line breaks around the message are kept when it is empty, hence two in a row.
    EXPECT_EQ(messageOf([] { korvelAssertImpl("a/b", 7, "p != nullptr", ""); }),
              "Internal Error: The assertion 'p != nullptr' failed at a/b:7\n\n");
}

TEST(Errors, AssertImplNeverInterpretsBracesInTheMessage) {
    EXPECT_EQ(messageOf([] { korvelAssertImpl("f", 1, "c", "{} {0}"); }),
              "Internal Error: The assertion 'c' failed at f:1\n{} {0}\n");
}

TEST(Errors, MacroPassesConditionTextFileLineAndFormattedMessage) {
    // Together with the 1 added below, this gives the line of the korvelAssert, three lines down;
    // keep the distance when editing between them.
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
    // The increment inside the condition shows that the macro evaluates it exactly once.
    korvelAssert(++evaluated == 1, "never");
    EXPECT_EQ(evaluated, 1);
}

}  // namespace

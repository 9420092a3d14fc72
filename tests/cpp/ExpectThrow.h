// Test helpers that check both the type and the exact text of a thrown exception.
#pragma once

#include "errors/KorvelException.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

// Expects statement to throw exactly `type` (or a subclass) whose what() equals message.
#define EXPECT_THROW_MSG(statement, type, message)                                   \
    do {                                                                             \
        try {                                                                        \
            statement;                                                               \
            ADD_FAILURE() << "no exception from: " #statement;                       \
        } catch (const type& thrownException) {                                      \
            EXPECT_EQ(std::string(thrownException.what()), std::string(message));    \
        }                                                                            \
    } while (0)

// Expects statement to throw a KorvelException of exactly the class `type`, not a subclass nor a
// base, whose whole message (past a NUL byte too) equals expectedText.
#define EXPECT_THROW_EXACT(statement, type, expectedText)                                        \
    do {                                                                                         \
        try {                                                                                    \
            statement;                                                                           \
            ADD_FAILURE() << "no exception from: " #statement;                                   \
        } catch (const KorvelException& thrownException) {                                       \
            EXPECT_STREQ(typeid(thrownException).name(), typeid(type).name())                    \
                << thrownException.message();                                                    \
            EXPECT_EQ(thrownException.message(), std::string(expectedText));                    \
        }                                                                                        \
    } while (0)

// Expects statement to fail the korvelAssert with condition text `expr` in source file `file`
// (relative to the project root) with the formatted message; the line number is not fixed.
#define EXPECT_ASSERTION(statement, expr, file, message)                                        \
    do {                                                                                        \
        try {                                                                                   \
            statement;                                                                          \
            ADD_FAILURE() << "no assertion from: " #statement;                                  \
        } catch (const FatalException& thrownException) {                                       \
            const std::string text = thrownException.what();                                    \
            const std::string head = std::string("Internal Error: The assertion '") + (expr) +  \
                                     "' failed at " + (file) + ":";                             \
            const std::string tail = std::string("\n") + (message) + "\n";                      \
            EXPECT_TRUE(text.size() > head.size() + tail.size() && text.starts_with(head) &&    \
                        text.ends_with(tail) &&                                                 \
                        text.substr(head.size(), text.size() - head.size() - tail.size())       \
                                .find_first_not_of("0123456789") == std::string::npos)          \
                << text;                                                                        \
        }                                                                                       \
    } while (0)

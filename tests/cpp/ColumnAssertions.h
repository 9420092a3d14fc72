// Test helper: runs a call that must fail a korvelAssert and checks the whole reported text.
#pragma once

#include "errors/KorvelException.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace columns_test {

// The text of a failed assertion in `file` on `expr` with `message`, whatever its line number.
template <class F>
::testing::AssertionResult failsAssertion(F&& call, std::string_view file, std::string_view expr,
                                          std::string_view message) {
    std::string what;
    try {
        call();
        return ::testing::AssertionFailure() << "no exception";
    } catch (const FatalException& e) {
        what = e.what();
    }
    const std::string head = "Internal Error: The assertion '" + std::string(expr) + "' failed at " +
                             std::string(file) + ":";
    const std::string tail = "\n" + std::string(message) + "\n";
    const bool lineIsNumber = what.size() > head.size() + tail.size() &&
                              what.find_first_not_of("0123456789", head.size()) == what.size() - tail.size();
    if (what.starts_with(head) && what.ends_with(tail) && lineIsNumber) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "unexpected text: " << what;
}

}  // namespace columns_test

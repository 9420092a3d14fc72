// The failure report of the fuzz targets: a broken property prints its text and aborts, so that
// libFuzzer (and the replay runner) stores and reports the input as a finding.
#pragma once

#include <string_view>

namespace fuzz {

// Prints "fuzz check failed: <what>" and aborts when cond is false.
void check(bool cond, std::string_view what);
// Prints "fuzz check failed: <what>" and aborts.
[[noreturn]] void fail(std::string_view what);

}  // namespace fuzz

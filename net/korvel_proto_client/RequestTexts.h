// The rules for texts that the client puts into a request, and how a refused one is shown.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace net::proto {

// The commit hash or change id that means "none": the newest state.
constexpr uint64_t noneValue = std::numeric_limits<uint64_t>::max();

// True when text contains a byte below minAllowed, the byte 127 or one of forbidden.
bool containsUnsafeByte(std::string_view text, unsigned char minAllowed, std::string_view forbidden);

// A setting's value in a message: printable ASCII as it is, other bytes escaped.
std::string quoted(std::string_view text);

}  // namespace net::proto

// Query status codes, carried by the server's ERROR packet, and the texts of failed queries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pybindings {

// Indexed by the status code; 0 is success.
inline constexpr std::array<std::string_view, 9> queryStatusNames = {
    "OK",        "GRAPH_NOT_FOUND",  "PARSE_ERROR",       "ANALYZE_ERROR",    "PLAN_ERROR",
    "EXEC_ERROR", "COMMIT_NOT_FOUND", "COMMIT_NOT_LOADED", "CHANGE_NOT_FOUND",
};

// "<STATUS_NAME>: <server text>", e.g. "PARSE_ERROR: bad token". A code without a name (above 8)
// gives "UNKNOWN_STATUS(<code>): <server text>".
std::string queryFailureMessage(uint8_t status, std::string_view serverText);

}  // namespace pybindings

// Query status codes, carried by the server's ERROR packet. This table is the only list of their
// names: the Python package and its reference server take theirs from the module, which exports it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Indexed by the status code; 0 is success.
inline constexpr std::array<std::string_view, 9> queryStatusNames = {
    "OK",        "GRAPH_NOT_FOUND",  "PARSE_ERROR",       "ANALYZE_ERROR",    "PLAN_ERROR",
    "EXEC_ERROR", "COMMIT_NOT_FOUND", "COMMIT_NOT_LOADED", "CHANGE_NOT_FOUND",
};

// The name of a code above the table's: a newer server may send codes this client does not know.
inline constexpr std::string_view unknownQueryStatusName = "UNKNOWN_STATUS";

inline constexpr std::string_view queryStatusName(uint8_t status) {
    return status < queryStatusNames.size() ? queryStatusNames[status] : unknownQueryStatusName;
}

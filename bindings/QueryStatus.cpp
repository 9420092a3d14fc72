// Texts of failed queries.
#include "bindings/QueryStatus.h"

#include <fmt/format.h>

namespace pybindings {

std::string queryFailureMessage(uint8_t status, std::string_view serverText) {
    if (status < queryStatusNames.size()) {
        return fmt::format("{}: {}", queryStatusNames[status], serverText);
    }
    // A newer server may send codes this client does not know; the code itself is still useful.
    return fmt::format("UNKNOWN_STATUS({}): {}", status, serverText);
}

}  // namespace pybindings

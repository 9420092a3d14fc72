// Server rejections: the text built from the status code and the server's own text.
#include "errors/QueryException.h"

#include "errors/QueryStatus.h"

#include <fmt/format.h>

#include <utility>

namespace {

std::string rejectionMessage(uint8_t status, std::string_view serverText) {
    if (status < queryStatusNames.size()) {
        return fmt::format("{}: {}", queryStatusNames[status], serverText);
    }
    // The code itself is still useful to whoever reads the text.
    return fmt::format("{}({}): {}", unknownQueryStatusName, status, serverText);
}

}  // namespace

QueryException::QueryException(uint8_t status, std::string serverText)
    : KorvelException(rejectionMessage(status, serverText)), _status(status), _serverText(std::move(serverText)) {}

std::string_view QueryException::statusName() const noexcept { return queryStatusName(_status); }

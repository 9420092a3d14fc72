// The failure of a query that the server ran and rejected with a status code and a text of its own.
#pragma once

#include "errors/KorvelException.h"

#include <cstdint>
#include <string>
#include <string_view>

// Thrown after the whole response was read, so the connection stays usable for the next query.
class QueryException : public KorvelException {
public:
    // The message is "<STATUS_NAME>: <server text>", e.g. "PARSE_ERROR: bad token"; a code without
    // a name (above 8) gives "UNKNOWN_STATUS(<code>): <server text>". The server text is kept as
    // sent, byte for byte.
    QueryException(uint8_t status, std::string serverText);

    uint8_t status() const noexcept { return _status; }
    // The status's name in queryStatusNames, "UNKNOWN_STATUS" for a code without one.
    std::string_view statusName() const noexcept;
    const std::string& serverText() const noexcept { return _serverText; }

private:
    uint8_t _status;
    std::string _serverText;
};

// The outcome of one query as the server reports it: status, error text and execution time.
#pragma once

#include <cstdint>
#include <string>

namespace net::proto {

struct QueryOutcome {
    // 0 = OK; otherwise the status byte of the server's ERROR packet.
    uint8_t status = 0;
    // The text of the ERROR packet (may be empty).
    std::string errorMessage;
    // The execution time of the END packet; 0 when the response had none.
    float time = 0.0f;
};

}  // namespace net::proto

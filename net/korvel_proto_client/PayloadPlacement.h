// Where the leading bytes of a packet's payload are received when not into the input buffer.
#pragma once

#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include <cstddef>
#include <span>

namespace net::proto {

// Asked by the transport once a large packet's header has arrived and before any of its payload is
// read. The span returned (at most payloadBytes long) receives the payload's first bytes straight
// from the socket; the input buffer receives the rest. An empty span keeps the whole payload in the
// input buffer. Values that a decoder would only copy out of the input buffer (long runs of
// fixed-width values) are so received once, where they stay.
class PayloadPlacement {
public:
    virtual std::span<char> leadingPayloadTarget(const ProtoHeader& header, size_t payloadBytes) = 0;

protected:
    ~PayloadPlacement() = default;
};

}  // namespace net::proto

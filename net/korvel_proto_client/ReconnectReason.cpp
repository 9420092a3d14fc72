// The texts of the reconnect reasons and which of them follow a fault.
#include "net/korvel_proto_client/ReconnectReason.h"

namespace net::proto {

std::string_view reconnectReasonText(ReconnectReason reason) {
    switch (reason) {
        case ReconnectReason::None:
            return "";
        case ReconnectReason::FailedQuery:
            return "the last query failed before its response's end";
        case ReconnectReason::ResultAbandoned:
            return "a result was closed before its end";
        case ReconnectReason::ServerAskedToClose:
            return "the server's last response said Connection: close";
        case ReconnectReason::BytesAfterResponse:
            return "the server sent bytes after its last response's end";
        case ReconnectReason::ServerClosedIdle:
            return "the server closed the idle connection";
        case ReconnectReason::UnaskedBytes:
            return "bytes that no request asked for waited on the idle connection";
        case ReconnectReason::InheritedThroughFork:
            return "the connection belongs to the parent process of this fork() child";
    }
    return "";
}

bool reconnectsAfterError(ReconnectReason reason) {
    switch (reason) {
        case ReconnectReason::FailedQuery:
        case ReconnectReason::BytesAfterResponse:
        case ReconnectReason::UnaskedBytes:
            return true;
        default:
            return false;
    }
}

}  // namespace net::proto

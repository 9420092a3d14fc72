// net::proto::ReconnectReason: why a query opens a new connection instead of using the one it has.
#pragma once

#include <string_view>

namespace net::proto {

enum class ReconnectReason {
    // The client has not reconnected (yet).
    None,
    // A query failed (or was cancelled, or timed out) with part of its response unread.
    FailedQuery,
    // A stream was closed before its result's end, with the rest of the response unread.
    ResultAbandoned,
    // The server's response head said "Connection: close".
    ServerAskedToClose,
    // Bytes followed the last chunk of a response: the framing of the next one would be broken.
    BytesAfterResponse,
    // The server closed the connection while it was idle.
    ServerClosedIdle,
    // Bytes that no request asked for waited on the idle connection.
    UnaskedBytes,
    // The connection was made by the parent of this fork() child, which keeps using it.
    InheritedThroughFork,
};

// The reason as a phrase that follows "reconnecting because ": lower case, no value of the query.
std::string_view reconnectReasonText(ReconnectReason reason);
// Whether the reason is a fault (of the query, the server or the connection) rather than the
// ordinary life of a connection.
bool reconnectsAfterError(ReconnectReason reason);

}  // namespace net::proto

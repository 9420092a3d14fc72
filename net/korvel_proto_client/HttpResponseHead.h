// The checks of an HTTP response head, and what the client takes from it.
#pragma once

#include <string_view>

namespace net::proto {

struct HttpResponseHead {
    // A Connection header lists the token "close": the server closes the connection after this
    // response.
    bool closeAfterResponse = false;
};

// `head` is the response head without its closing CR LF CR LF. Throws ProtocolException
// "Malformed HTTP response status line", "Malformed HTTP status code" or "Server returned HTTP
// <code>" unless its status line has the code 200; for 401 and 403 AuthenticationException "Server
// returned HTTP <code> <reason phrase>" instead. The version and other headers are not checked.
HttpResponseHead parseHttpResponseHead(std::string_view head);

}  // namespace net::proto

// Name resolution that a time limit, a cancel request or a signal can end.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

namespace net::proto {

class WaitControl;

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The stream socket addresses of host and port (a decimal port). A numeric address is converted
// at once; a name is looked up on a thread of its own while this one runs wait.check() every
// tick, so that the wait can end early (the lookup then finishes unobserved and frees its result).
// A failed lookup throws KorvelConnectionException "Failed to resolve remote address <host>: <reason>".
AddressList resolveAddress(const std::string& host, const std::string& port, WaitControl& wait);

}  // namespace net::proto

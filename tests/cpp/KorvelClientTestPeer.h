// Test access to the transport client's request sending and its connection.
#pragma once

#include "net/korvel_proto_client/KorvelClient.h"

#include <string>
#include <utility>

namespace net::proto {

class KorvelClientTestPeer {
public:
    static void sendRequest(KorvelClient& c, const std::string& query) { c.sendRequest(query); }
    // Without the copy that setGraphName makes, which for a name of gigabytes would fill its pages.
    static void takeGraphName(KorvelClient& c, std::string&& name) { c._graphName = std::move(name); }

    static Connection& connection(KorvelClient& c) { return c._connection; }
    static int socket(const KorvelClient& c) { return c._connection.descriptor(); }
    static KorvelProtoInBuf& inBuf(KorvelClient& c) { return c._inBuf; }
};

}  // namespace net::proto

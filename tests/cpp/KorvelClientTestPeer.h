// Test access to the transport client's private reading operations and receive state.
#pragma once

#include "net/korvel_proto_client/KorvelClient.h"

#include <string>
#include <string_view>
#include <utility>

namespace net::proto {

class KorvelClientTestPeer {
public:
    static void sendRequest(KorvelClient& c, const std::string& query) { c.sendRequest(query); }
    static void recvHttpResponseHeaders(KorvelClient& c) { c.recvHttpResponseHeaders(); }
    static size_t recvChunkSizeLine(KorvelClient& c) { return c.recvChunkSizeLine(); }
    static void recvChunkBody(KorvelClient& c, size_t chunkSize, ProtoHeader* header) {
        c.recvChunkBody(chunkSize, header);
    }
    static void fillScratch(KorvelClient& c) { c.fillScratch(); }
    static void recvExactly(KorvelClient& c, void* dst, size_t len) { c.recvExactly(dst, len); }
    static void recvCrlf(KorvelClient& c) { c.recvCrlf(); }
    // Without the copy that setGraphName makes, which for a name of gigabytes would fill its pages.
    static void takeGraphName(KorvelClient& c, std::string&& name) { c._graphName = std::move(name); }

    static int socket(const KorvelClient& c) { return c._socket; }
    static size_t scratchPos(const KorvelClient& c) { return c._scratchPos; }
    static size_t scratchLen(const KorvelClient& c) { return c._scratchLen; }
    static size_t scratchCapacity() { return KorvelClient::scratchCapacity; }
    static KorvelProtoInBuf& inBuf(KorvelClient& c) { return c._inBuf; }
    static std::string_view payload(const KorvelClient& c) {
        return {c._inBuf.readPtr(), c._inBuf.remaining()};
    }
};

}  // namespace net::proto

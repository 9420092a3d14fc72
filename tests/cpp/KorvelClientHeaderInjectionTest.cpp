// Every byte value in the graph name and host of a query: refused (the host when it is set, the graph
// name before anything is sent), or sent as exactly the one request that carries the text unchanged,
// as a real server receives it.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/LocalMemory.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;

const std::string query = "RETURN 1";
const std::string host = "127.0.0.1";

struct RequestTexts {
    std::string graph = "default";
    std::string host;
    std::string port;
};

struct Field {
    const char* name;
    // Where the text goes; a host set after connecting reaches only the request.
    std::string RequestTexts::*text;
    std::function<void(KorvelClient&, const std::string&)> set;
    // Whether the setter refuses the text (else the query does, before sending).
    bool refusedWhenSet;
    std::function<std::string(unsigned char)> refusal;
    // Bytes the request cannot carry besides the control bytes and 127.
    std::string alsoRefused;
};

const std::vector<Field> fields = {
    {"graph", &RequestTexts::graph, [](KorvelClient& c, const std::string& t) { c.setGraphName(t); }, false,
     [](unsigned char) { return "Invalid graph name: it must not contain blanks, control characters, '&' or '#'"; },
     " &#"},
    {"host", &RequestTexts::host, [](KorvelClient& c, const std::string& t) { c.setRemoteAddress(t); }, true,
     [](unsigned char byte) {
         return fmt::format("Invalid remote address \"a\\x{:02x}b\": it must not contain control characters", byte);
     },
     ""},
};

bool refused(const Field& field, unsigned char byte) {
    return byte < 32 || byte == 127 || field.alsoRefused.find(static_cast<char>(byte)) != std::string::npos;
}

std::string request(const RequestTexts& texts) {
    const bool ipv6 = texts.host.find(':') != std::string::npos;
    return "POST /query?graph=" + texts.graph + "&commit=head&change=head HTTP/1.1\r\nHost: " +
           (ipv6 ? "[" + texts.host + "]" : texts.host) + ":" + texts.port + "\r\nContent-type: application/korvel-proto\r\nContent-Length: " +
           std::to_string(query.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" + query;
}

size_t acceptedCount() {
    size_t accepted = 0;
    for (const Field& field : fields) {
        for (int byte = 0; byte < 256; ++byte) {
            accepted += refused(field, static_cast<unsigned char>(byte)) ? 0 : 1;
        }
    }
    return accepted;
}

TEST(KorvelClientHeaderInjection, EveryByteIsRefusedBeforeSendingOrSentInExactlyOneRequest) {
    ConnectionScript script;
    for (size_t i = acceptedCount(); i > 0; --i) {
        script.awaitRequest().send(test::okHead() + test::lastChunk());
    }
    LoopbackServer server({script});
    const RequestTexts clean{"default", host, server.portText()};
    db::LocalMemory mem;
    KorvelClient client(host, server.portText(), &mem, 64);
    client.connect();
    const auto noBatch = [](const db::Dataframe*) { ADD_FAILURE() << "a result without rows has no batch"; };

    std::string expected;
    for (const Field& field : fields) {
        for (int value = 0; value < 256; ++value) {
            const auto byte = static_cast<unsigned char>(value);
            SCOPED_TRACE(std::string(field.name) + " byte " + std::to_string(value));
            RequestTexts texts = clean;
            texts.*field.text = std::string("a") + static_cast<char>(byte) + "b";
            if (refused(field, byte) && field.refusedWhenSet) {
                EXPECT_THROW_EXACT(field.set(client, texts.*field.text), InvalidSettingException, field.refusal(byte));
                continue;
            }
            field.set(client, texts.*field.text);
            if (refused(field, byte)) {
                EXPECT_THROW_EXACT(client.sendQuery(query, noBatch), InvalidSettingException, field.refusal(byte));
            } else {
                EXPECT_EQ(client.sendQuery(query, noBatch).status, 0);
                expected += request(texts);
            }
            ASSERT_TRUE(client.isConnected());
        }
        field.set(client, clean.*field.text);
    }
    client.disconnect();
    server.waitUntilDone();
    // Byte for byte what the server received: one request per accepted text, nothing of the others.
    EXPECT_EQ(server.received(0), expected);
}

}  // namespace
}  // namespace net::proto

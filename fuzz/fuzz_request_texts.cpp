// Fuzz target: graph name, host and port texts (and commit and change words) of a query request.
// Every text must either be refused before anything is sent, or go out as exactly one well-formed
// HTTP request that carries it unchanged; the peer records the bytes and this target parses them.
//
// Input: flags byte (bit 0: commit set, bit 1: change set), the commit and change words (8 bytes
// each, little-endian, read only when set), then graph name, host and port as fields of one length
// byte and that many bytes; the rest is the query text.
#include "bindings/CommitHash.h"
#include "errors/KorvelException.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/LoopbackPeer.h"
#include "fuzz/RecycledLocalMemory.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/KorvelClientTestPeer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

constexpr uint64_t noneValue = std::numeric_limits<uint64_t>::max();

// A complete response without rows, so that an accepted request ends in a result.
constexpr std::string_view emptyResult =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "00000009\r\n\x03\x04\x00\x00\x00\x00\x00\x00\x00\r\n"
    "00000000\r\n\r\n"sv;

struct RequestTexts {
    std::string graph;
    std::string host;
    std::string port;
    uint64_t commit = noneValue;
    uint64_t change = noneValue;
    std::string query;
};

RequestTexts readTexts(fuzz::FuzzInput& in) {
    RequestTexts texts;
    const uint8_t flags = in.byte();
    if ((flags & 1) != 0) {
        texts.commit = in.word64();
    }
    if ((flags & 2) != 0) {
        texts.change = in.word64();
    }
    texts.graph = in.shortField();
    texts.host = in.shortField();
    texts.port = in.shortField();
    texts.query = in.rest();
    return texts;
}

bool hasByte(std::string_view text, bool (*pred)(unsigned char)) {
    return std::any_of(text.begin(), text.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool isControl(unsigned char c) { return c < 32 || c == 127; }

bool isUnsafeInTarget(unsigned char c) { return c <= 32 || c == 127 || c == '&' || c == '#'; }

bool isPortNumber(const std::string& port) {
    return !port.empty() && port.size() <= 5 && !hasByte(port, [](unsigned char c) { return c < '0' || c > '9'; }) &&
           std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

// The refusal rule: a graph name goes into the request target, the host into a header value, and
// the port must be a port number.
bool shouldRefuse(const RequestTexts& texts) {
    return hasByte(texts.graph, isUnsafeInTarget) || hasByte(texts.host, isControl) || !isPortNumber(texts.port);
}

// Splits off the text before `separator`; fails the check when there is none.
std::string_view takeUntil(std::string_view& text, std::string_view separator, std::string_view what) {
    const size_t at = text.find(separator);
    fuzz::check(at != std::string_view::npos, what);
    const std::string_view before = text.substr(0, at);
    text.remove_prefix(at + separator.size());
    return before;
}

void checkWord(std::string_view text, uint64_t expected, std::string_view what) {
    const pybindings::CommitHashParse parsed = pybindings::parseCommitHash(text);
    fuzz::check(parsed.ok() && parsed.value == expected, what);
}

void checkRequestLine(std::string_view line, const RequestTexts& texts) {
    const std::string_view method = takeUntil(line, " ", "request line without blank");
    std::string_view target = takeUntil(line, " ", "request line without second blank");
    fuzz::check(method == "POST", "method is not POST");
    fuzz::check(line == "HTTP/1.1", "request line does not end in the version");
    fuzz::check(!hasByte(target, [](unsigned char c) { return c <= 32 || c == 127 || c == '#'; }),
                "request target holds a blank, control byte or fragment mark");
    fuzz::check(takeUntil(target, "?", "request target without query") == "/query", "request path");
    std::vector<std::string_view> params;
    for (size_t amp; (amp = target.find('&')) != std::string_view::npos; target.remove_prefix(amp + 1)) {
        params.push_back(target.substr(0, amp));
    }
    params.push_back(target);
    fuzz::check(params.size() == 3, "request target has other than three parameters");
    fuzz::check(params[0] == "graph=" + texts.graph, "graph parameter differs from the graph name");
    fuzz::check(params[1].starts_with("commit="), "second parameter is not commit");
    fuzz::check(params[2].starts_with("change="), "third parameter is not change");
    checkWord(params[1].substr(7), texts.commit, "commit parameter differs from the commit hash");
    checkWord(params[2].substr(7), texts.change, "change parameter differs from the change id");
}

// Exactly one request: request line, the four header fields, blank line, the body, nothing more.
void checkRequest(std::string_view bytes, const RequestTexts& texts) {
    std::string_view head = takeUntil(bytes, "\r\n\r\n", "request without end of head");
    head = std::string_view(head.data(), head.size() + 2);  // every line ends in CR LF
    fuzz::check(!hasByte(head, [](unsigned char c) { return c == '\0'; }), "request head holds a NUL byte");
    checkRequestLine(takeUntil(head, "\r\n", "request line"), texts);
    std::vector<std::string_view> fields;
    while (!head.empty()) {
        fields.push_back(takeUntil(head, "\r\n", "header line"));
    }
    for (std::string_view field : fields) {
        fuzz::check(field.find('\r') == std::string_view::npos && field.find('\n') == std::string_view::npos,
                    "a lone CR or LF inside the head");
        fuzz::check(!hasByte(field, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; }),
                    "a control byte in a header field");
    }
    const bool ipv6 = texts.host.find(':') != std::string::npos;
    const std::vector<std::string> expected = {
        "Host: " + (ipv6 ? "[" + texts.host + "]" : texts.host) + ":" + texts.port, "Content-type: application/korvel-proto",
        "Content-Length: " + std::to_string(texts.query.size()), "Connection: Keep-Alive"};
    fuzz::check(std::equal(fields.begin(), fields.end(), expected.begin(), expected.end()),
                "header fields differ from host, port and query length");
    fuzz::check(bytes == texts.query, "body differs from the query, or bytes follow it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const RequestTexts texts = readTexts(in);

    net::proto::KorvelClient client("127.0.0.1", fuzz::LoopbackListener::instance().portText(),
                                    &fuzz::localMemoryForRun(), 4096);
    client.connect();
    fuzz::LoopbackPeer peer(fuzz::LoopbackListener::instance().acceptOne());
    peer.start({emptyResult}, net::proto::KorvelClientTestPeer::socket(client), false);
    std::optional<std::string> refusal;
    try {
        // Host and port take effect in the request at once, and for connecting only at the next
        // connect; the setters refuse what the request could not carry.
        client.setRemoteAddress(texts.host);
        client.setRemotePort(texts.port);
        client.setGraphName(texts.graph);
        texts.commit == noneValue ? client.clearCommitHash() : client.setCommitHash(texts.commit);
        texts.change == noneValue ? client.clearChangeID() : client.setChangeID(texts.change);
        const net::proto::QueryOutcome result = client.sendQuery(texts.query, [](const db::Dataframe*) {});
        fuzz::check(result.status == 0, "the empty result came back with a status");
    } catch (const FatalException& e) {
        fuzz::fail(e.what());
    } catch (const KorvelException& e) {
        refusal = e.what();
        fuzz::check(client.isConnected(), "a refused request text closed the connection");
    }
    client.disconnect();
    const std::string& sent = peer.finish();
    fuzz::check(refusal.has_value() == shouldRefuse(texts), "refused a safe text or sent an unsafe one");
    if (refusal) {
        fuzz::check(sent.empty(), "bytes were sent for a refused request");
    } else {
        checkRequest(sent, texts);
    }
    return 0;
}

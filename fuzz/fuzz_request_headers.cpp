// Fuzz target: the credentials and header fields of a query request. Each setting is either refused
// when set, with exactly the text its rule gives (which names a header but shows no credential or
// value) and the earlier setting kept, or sent unchanged in exactly one well-formed request.
//
// Input: mode byte (bits 0-1: 0 no credentials, 1 Basic, 2 Bearer, 3 Basic then Bearer; bits 2-3:
// the number of header fields), the user and the password or token as fields of one length byte
// and that many bytes, then per header field its name and value as such fields; the rest is the
// query text.
#include "errors/KorvelException.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/LoopbackPeer.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_client/RequestTexts.h"
#include "tests/cpp/KorvelClientTestPeer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Settings {
    uint8_t mode = 0;
    std::string user;
    std::string secret;
    Headers headers;
    std::string query;
};

Settings readSettings(fuzz::FuzzInput& in) {
    Settings settings;
    const uint8_t flags = in.byte();
    settings.mode = flags & 3;
    settings.user = in.shortField();
    settings.secret = in.shortField();
    for (int i = 0; i < ((flags >> 2) & 3); ++i) {
        std::string name(in.shortField());
        settings.headers.emplace_back(std::move(name), in.shortField());
    }
    settings.query = in.rest();
    return settings;
}

bool isControl(unsigned char c) { return c < 32 || c == 127; }

bool hasByte(std::string_view text, bool (*pred)(unsigned char)) {
    return std::any_of(text.begin(), text.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// The base64 of RFC 4648, six bits at a time from a bit string: written apart from the client's.
std::string base64(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bits;
    for (const char c : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            bits += ((static_cast<unsigned char>(c) >> bit) & 1) != 0 ? '1' : '0';
        }
    }
    std::string out;
    for (size_t i = 0; i < bits.size(); i += 6) {
        std::string group = bits.substr(i, 6);
        group.resize(6, '0');
        out += alphabet[std::stoul(group, nullptr, 2)];
    }
    out.resize((out.size() + 3) / 4 * 4, '=');
    return out;
}

// The refusal text of the credentials, or none when they are accepted.
std::optional<std::string> basicRefusal(const Settings& s) {
    if (hasByte(s.user, isControl) || s.user.find(':') != std::string::npos) {
        return "Invalid auth: the user name must not contain ':' or control characters";
    }
    if (hasByte(s.secret, isControl)) {
        return "Invalid auth: the password must not contain control characters";
    }
    return std::nullopt;
}

std::optional<std::string> bearerRefusal(const Settings& s) {
    if (s.secret.empty() || hasByte(s.secret, [](unsigned char c) { return c <= 32 || c == 127; })) {
        return "Invalid token: it must not be empty nor contain blanks or control characters";
    }
    return std::nullopt;
}

std::string lower(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// The refusal text of the header fields, or none when they are accepted.
std::optional<std::string> headersRefusal(const Headers& headers) {
    static constexpr std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
    static const std::vector<std::string> own = {"host", "content-length", "content-type", "connection",
                                                 "authorization"};
    std::vector<std::string> seen;
    for (const auto& [name, value] : headers) {
        const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   tokenMarks.find(c) != std::string_view::npos;
        });
        const std::string shown = net::proto::quoted(name);
        if (!token) {
            return "Invalid header name " + shown + ": it must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)";
        }
        if (std::find(own.begin(), own.end(), lower(name)) != own.end()) {
            return "Invalid header " + shown + ": the client sets it itself (credentials are given as auth or token)";
        }
        if (std::find(seen.begin(), seen.end(), lower(name)) != seen.end()) {
            return "Invalid header " + shown + ": it is given twice";
        }
        if (hasByte(value, isControl)) {
            return "Invalid header " + shown + ": its value must not contain control characters";
        }
        seen.push_back(lower(name));
    }
    return std::nullopt;
}

// Runs one setter; checks that it is refused with exactly `refusal`, or accepted when there is none.
void checkSetting(const std::function<void()>& set, const std::optional<std::string>& refusal, std::string_view what) {
    std::optional<std::string> thrown;
    try {
        set();
    } catch (const FatalException& e) {
        fuzz::fail(e.what());
    } catch (const InvalidSettingException& e) {
        thrown = e.message();
    }
    fuzz::check(thrown == refusal, what);
}

// The request the accepted settings give: the client's own head, its Authorization, the headers.
std::string expectedRequest(const std::string& port, const std::optional<std::string>& authorization,
                            const Headers& headers, const std::string& query) {
    std::string request = "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nContent-type: application/korvel-proto\r\nContent-Length: " +
                          std::to_string(query.size()) + "\r\nConnection: Keep-Alive\r\n";
    if (authorization) {
        request += "Authorization: " + *authorization + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    return request + "\r\n" + query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const Settings settings = readSettings(in);
    const std::string& port = fuzz::LoopbackListener::instance().portText();

    net::proto::KorvelClient client("127.0.0.1", port, nullptr, 4096);  // sends, never reads a result
    // A refused setting keeps what was set before it.
    std::optional<std::string> authorization;
    if ((settings.mode & 1) != 0) {
        const std::optional<std::string> refusal = basicRefusal(settings);
        checkSetting([&] { client.setBasicAuth(settings.user, settings.secret); }, refusal,
                     "Basic credentials refused otherwise than their rule says");
        if (!refusal) {
            authorization = "Basic " + base64(settings.user + ":" + settings.secret);
        }
    }
    if ((settings.mode & 2) != 0) {
        const std::optional<std::string> refusal = bearerRefusal(settings);
        checkSetting([&] { client.setBearerToken(settings.secret); }, refusal,
                     "a Bearer token refused otherwise than its rule says");
        if (!refusal) {
            authorization = "Bearer " + settings.secret;
        }
    }
    const std::optional<std::string> headersRefused = headersRefusal(settings.headers);
    checkSetting([&] { client.setHeaders(settings.headers); }, headersRefused,
                 "header fields refused otherwise than their rule says");
    const Headers sentHeaders = headersRefused ? Headers() : settings.headers;
    fuzz::check(client.headers() == sentHeaders, "the header fields kept differ from those accepted");

    // The request alone, as sendRequest writes it: the peer answers nothing and records it.
    client.connect();
    fuzz::LoopbackPeer peer(fuzz::LoopbackListener::instance().acceptOne());
    peer.start({}, net::proto::KorvelClientTestPeer::socket(client), false);
    try {
        net::proto::KorvelClientTestPeer::sendRequest(client, settings.query);
    } catch (const KorvelException& e) {
        fuzz::fail(e.what());
    }
    client.disconnect();
    fuzz::check(peer.finish() == expectedRequest(port, authorization, sentHeaders, settings.query),
                "the request differs from the client's head with the accepted credentials and headers");
    return 0;
}

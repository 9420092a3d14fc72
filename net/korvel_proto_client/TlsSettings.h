// net::proto::TlsSettings: whether and how a connection speaks TLS.
#pragma once

#include <string>

namespace net::proto {

// Empty texts mean "not given". With `enabled`, the server's certificate chain is verified against
// `caFile` (else the system's CA store) and its name against `serverName` (else the host the client
// connects to, a name or an IP address) unless `verify` is false, which is unsafe: anyone between
// client and server can then read and change everything. `certFile` and `keyFile` name the
// client's own certificate chain and key (PEM) for servers that ask for one.
struct TlsSettings {
    bool enabled = false;
    bool verify = true;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string serverName;

    bool operator==(const TlsSettings&) const = default;
};

}  // namespace net::proto

// net::proto::TlsSession: TLS over a connected socket, with OpenSSL, as a second byte source of a
// Connection.
#pragma once

#include "net/korvel_proto_client/Connection.h"
#include "net/korvel_proto_client/TlsSettings.h"

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace net::proto {

class WaitControl;

// The configuration every session of one set of settings shares: protocol versions (TLS 1.2 and
// later), the trusted CAs, verification, the client's certificate. Made once per settings.
class TlsContext {
public:
    // Throws TlsException "Failed to load <what> <path>: <reason>" for a file that cannot be used.
    explicit TlsContext(const TlsSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsSettings& settings() const { return _settings; }
    ssl_ctx_st* get() const { return _ctx; }

private:
    TlsSettings _settings;
    ssl_ctx_st* _ctx;
};

// One TLS session on a socket that its Connection owns. Every wait of the handshake, a read or a
// write returns at least every tick (the socket's timeouts) and then runs the WaitControl's checks,
// so cancel, time limits and signals work as over plain TCP. A cut or failed connection is reported
// in the same words as a plain one (the caller's texts); the peer's close, with or without TLS's
// close_notify, counts as the connection closed.
class TlsSession {
public:
    // Runs the handshake on `fd` and verifies the server as the context says, naming it `host`.
    // Throws TlsException "TLS handshake with <host>:<port> failed: <reason>" (the reason names a
    // failed verification, e.g. "certificate has expired", "hostname mismatch").
    TlsSession(std::shared_ptr<const TlsContext> context, int fd, const std::string& host, const std::string& port,
               WaitControl& wait);
    // Frees the session without sending close_notify: the socket may be a fork() parent's, or at an
    // unknown position after a failure.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Decrypts into the vectors in order (straight into them: no copy between), as much as one
    // record and what is already decrypted give; at least one byte.
    size_t receive(std::span<iovec> vectors, const char* closedText, const char* errorPrefix, WaitControl& wait);
    // Sends every byte of the vectors (which it advances).
    void send(std::span<iovec> vectors, WaitControl& wait);
    // What the idle session holds, seen without waiting (Connection::IdleState): application data,
    // the peer's close or an alert, or nothing (the records a server sends after the handshake,
    // session tickets, are taken on the way).
    Connection::IdleState idleState(int fd);

private:
    std::shared_ptr<const TlsContext> _context;
    ssl_st* _ssl;
};

}  // namespace net::proto

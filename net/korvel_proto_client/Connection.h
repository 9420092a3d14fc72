// net::proto::Connection: one TCP connection to the server, with waits that never block past a tick.
#pragma once

#include "net/korvel_proto_client/TlsSettings.h"
#include "net/korvel_proto_client/WaitControl.h"

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct addrinfo;

namespace net::proto {

class TlsContext;
class TlsSession;

// Owns the socket and the WaitControl that every wait of it consults; knows nothing of the
// protocol. Every blocking system call returns at least every WaitControl::tick, and then (and on
// EINTR, and every tick while data flows) the wait's checks run: cancel, deadline, interrupt check.
// Failures are ConnectionExceptions (QueryTimeoutException, QueryCancelledException from the
// checks); after one the connection may be at an unknown stream position, and the caller closes it.
//
// A socket connected before fork() belongs to the parent: the child sees it as inherited and only
// closes its own copy of the descriptor (a close never shuts the socket down, nor ends its TLS
// session with a message).
//
// With TLS the bytes go through a TlsSession, the connection's second byte source: every property
// above holds the same, and the callers see no difference but the handshake's failures.
class Connection {
public:
    using Duration = std::chrono::nanoseconds;

    Connection();
    ~Connection();
    // Whether the open connection speaks TLS.
    bool isTls() const { return _tls != nullptr; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    WaitControl& wait() { return _wait; }

    // Resolves host and port and connects to the first address that accepts, then with TLS runs
    // the handshake, all within `limit` (none: no limit). Throws KorvelConnectionException "Failed
    // to connect to <host>:<port>: <error>", TlsException (TlsSession), or the resolution's or the
    // wait's failures. Closes an open connection first.
    void open(const std::string& host, const std::string& port, std::optional<Duration> limit,
              const TlsSettings& tls = {});
    // Never fails; nothing happens when no connection is open.
    void close() noexcept;
    bool isOpen() const { return _socket >= 0; }
    // Whether the open socket was connected in another process (before a fork()).
    bool isInherited() const;
    // What an idle open connection holds, seen without waiting: nothing (it can carry a request),
    // the server's close or a failure, or bytes that no request asked for.
    enum class IdleState { Clean, Closed, UnaskedBytes };
    IdleState idleState() const;

    // Sends every byte of the vectors (which it advances).
    void send(std::span<iovec> vectors);
    // One read into the vectors, filling them in order; returns the byte count (at least 1). A peer
    // that closed the connection throws KorvelConnectionException `closedText`; a failed read
    // `errorPrefix` + the system's error text.
    size_t receive(std::span<iovec> vectors, const char* closedText, const char* errorPrefix);

    // The socket, for tests that act on it from outside.
    int descriptor() const { return _socket; }

private:
    int connectFirstAccepting(const addrinfo* addresses, int* lastError);
    int connectSocket(const addrinfo& addr, int* error);
    // EINTR and EAGAIN (a tick passed) run the checks and return, so that the call is repeated; any
    // other error throws KorvelConnectionException prefix + error text.
    void retryOrThrow(const char* prefix);

    // The context of the last TLS settings, kept for the next connection with the same ones.
    const std::shared_ptr<const TlsContext>& tlsContext(const TlsSettings& settings);

    WaitControl _wait;
    std::atomic<int> _socket{-1};
    std::unique_ptr<TlsSession> _tls;
    std::shared_ptr<const TlsContext> _tlsContext;
    // The fork generation (ForkGeneration.h) the socket was connected in.
    uint64_t _generation = 0;
};

}  // namespace net::proto

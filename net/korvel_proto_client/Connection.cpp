// Connecting, sending and receiving with waits bounded by ticks, and what fork() leaves behind.
#include "net/korvel_proto_client/Connection.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AddressResolution.h"
#include "net/korvel_proto_client/ForkGeneration.h"
#include "net/korvel_proto_client/IovecCursor.h"
#include "net/korvel_proto_client/TlsSession.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace net::proto {

namespace {

// Opens one TCP connection, with TLS on request, and moves bytes over it while a WaitControl
// bounds the waits. Opening resolves the host, tries its addresses in order with a non-blocking
// connect, then makes the socket blocking with short timeouts, so that the sendmsg and recvmsg
// loops come back to run the checks. Sending and receiving go to the TlsSession when there is one
// and otherwise straight to the socket. The fork generation noted at opening later tells a socket
// that a parent process connected.
std::string withSystemError(std::string_view prefix, int err) {
    return fmt::format("{}{}", prefix, std::strerror(err));
}

// Closes a descriptor on every way out unless it was released to its new owner.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : _fd(fd) {}
    ~DescriptorGuard() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// Blocking reads and writes of the socket return at least every tick, so that the wait's checks
// run while it waits.
void setTickTimeouts(int fd) {
    // The seconds field stays 0 and the whole tick goes into tv_usec, so the tick must be shorter
    // than one second.
    constexpr auto tickMicroseconds = std::chrono::microseconds(WaitControl::tick).count();
    const timeval tick{0, static_cast<suseconds_t>(tickMicroseconds)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick)) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick)) < 0) {
        throw KorvelConnectionException(withSystemError("Failed to set socket timeouts: ", errno));
    }
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK changes. A failed F_GETFL stops here, so its -1 is not written back as
    // flags, and errno stays for the caller.
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace

// A fork before the handler is registered would leave the child with its parent's generation, and
// isInherited() would miss it.
Connection::Connection() { countForks(); }

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    _tls.reset();
    // The descriptor is swapped for -1 first, so a second close(), such as the destructor's,
    // cannot close a number the system has since reused.
    const int fd = _socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool Connection::isInherited() const { return isOpen() && _generation != forkGeneration(); }

Connection::IdleState Connection::idleState() const {
    if (_tls) {
        return _tls->idleState(_socket);
    }
    char byte;
    // MSG_PEEK leaves the byte in the stream, and MSG_DONTWAIT returns at once although the socket
    // is blocking.
    const ssize_t n = ::recv(_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        return IdleState::UnaskedBytes;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? IdleState::Clean : IdleState::Closed;
}

void Connection::retryOrThrow(const char* prefix) {
    // Copied at once, because later calls may overwrite errno.
    const int error = errno;
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        throw KorvelConnectionException(withSystemError(prefix, error));
    }
    _wait.check();
}

int Connection::connectSocket(const addrinfo& addr, int* error) {
    DescriptorGuard fd(::socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC, addr.ai_protocol));
    if (fd.get() < 0 || !setNonBlocking(fd.get(), true)) {
        *error = errno;
        return -1;
    }
    // A non-blocking connect goes on in the background while the checks run every tick.
    if (::connect(fd.get(), addr.ai_addr, addr.ai_addrlen) < 0) {
        // An interrupted connect also goes on in the background, so EINTR is waited out like
        // EINPROGRESS instead of connecting again.
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = errno;
            return -1;
        }
        pollfd writable{fd.get(), POLLOUT, 0};
        int ready;
        // A result of 0 is a passed tick and EINTR a signal: both run the checks and poll again.
        // If check() throws, the guard closes the socket.
        while ((ready = ::poll(&writable, 1, _wait.pollMilliseconds())) <= 0) {
            if (ready < 0 && errno != EINTR) {
                *error = errno;
                return -1;
            }
            _wait.check();
        }
        socklen_t errorLen = sizeof(*error);
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise an error such as ECONNREFUSED.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, error, &errorLen) < 0) {
            *error = errno;
        }
        if (*error != 0) {
            return -1;
        }
    }
    // The tick timeouts act on blocking calls only; a non-blocking socket would return EAGAIN at
    // once and make the retry loops spin.
    if (!setNonBlocking(fd.get(), false)) {
        *error = errno;
        return -1;
    }
    setTickTimeouts(fd.get());
    // A request, and a TLS handshake's flights, are written in a few small writes that must not
    // wait for the peer's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return fd.release();
}

int Connection::connectFirstAccepting(const addrinfo* addresses, int* lastError) {
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        // A failed address leaves its error in lastError and the next one is tried, but an
        // exception from the wait's checks ends the whole search.
        const int fd = connectSocket(*entry, lastError);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

const std::shared_ptr<const TlsContext>& Connection::tlsContext(const TlsSettings& settings) {
    if (!_tlsContext || !(_tlsContext->settings() == settings)) {
        _tlsContext = std::make_shared<const TlsContext>(settings);
    }
    return _tlsContext;
}

void Connection::open(const std::string& host, const std::string& port, std::optional<Duration> limit,
                      const TlsSettings& tls) {
    close();
    // Started before the resolution, so lookup, connection attempts and handshake share one limit:
    // with 5 s, a lookup of 2 s leaves 3 s for the rest.
    _wait.startDeadline(limit, fmt::format("Connecting to {}:{}", host, port));
    try {
        const AddressList addresses = resolveAddress(host, port, _wait);
        int lastError = 0;
        const int fd = connectFirstAccepting(addresses.get(), &lastError);
        if (fd < 0) {
            throw KorvelConnectionException(
                withSystemError(fmt::format("Failed to connect to {}:{}: ", host, port), lastError));
        }
        // Stored before the handshake, so that close() in the handler below finds the descriptor
        // when the handshake throws.
        _socket = fd;
        _generation = forkGeneration();
        if (tls.enabled) {
            _tls = std::make_unique<TlsSession>(tlsContext(tls), fd, host, port, _wait);
        }
    } catch (...) {
        close();
        _wait.clearDeadline();
        throw;
    }
    _wait.clearDeadline();
}

void Connection::send(std::span<iovec> vectors) {
    if (_tls) {
        _tls->send(vectors, _wait);
        return;
    }
    IovecCursor cursor(vectors);
    while (!cursor.done()) {
        msghdr message{};
        message.msg_iov = cursor.remaining();
        message.msg_iovlen = cursor.remainingCount();
        // With MSG_NOSIGNAL a broken connection gives EPIPE, which becomes an exception, instead
        // of a SIGPIPE that could end the process.
        const ssize_t sent = ::sendmsg(_socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            retryOrThrow("Failed to send HTTP request: ");
            continue;
        }
        if (sent == 0) {
            throw KorvelConnectionException("sendmsg returned 0");
        }
        // A partial write resumes where it stopped: of vectors of 300 and 1000 bytes, 500 sent
        // leaves the second from its byte 200.
        cursor.advance(static_cast<size_t>(sent));
        _wait.onProgress();
    }
}

size_t Connection::receive(std::span<iovec> vectors, const char* closedText, const char* errorPrefix) {
    if (_tls) {
        return _tls->receive(vectors, closedText, errorPrefix, _wait);
    }
    for (;;) {
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = vectors.size();
        const ssize_t n = ::recvmsg(_socket, &message, 0);
        if (n > 0) {
            _wait.onProgress();
            return static_cast<size_t>(n);
        }
        // A read with no room also returns 0 and would pass for a close, so the caller must give
        // at least one non-empty vector.
        if (n == 0) {
            throw KorvelConnectionException(closedText);
        }
        retryOrThrow(errorPrefix);
    }
}

}  // namespace net::proto

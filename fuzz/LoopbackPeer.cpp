// Loopback listener and the writing side of one connection for the socket targets.
#include "fuzz/LoopbackPeer.h"

#include "fuzz/FuzzCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>

namespace fuzz {

// Gives socket targets a server in their own process. One listener, created on first use, accepts
// connections, and a peer then takes over each accepted descriptor. The peer's thread reads the
// whole request, sends the pieces, half-closes and keeps reading until the client closes. The
// thread fills the received bytes without a lock, so they may be read only after finish() has
// joined it.
LoopbackListener& LoopbackListener::instance() {
    static LoopbackListener listener;
    return listener;
}

LoopbackListener::LoopbackListener() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    check(_fd >= 0, "socket() for the listener");
    // The port stays 0 here, which makes bind() pick a free one; getsockname() then overwrites
    // addr with the port chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "bind() on 127.0.0.1");
    check(::listen(_fd, 16) == 0, "listen()");
    socklen_t len = sizeof(addr);
    check(::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname()");
    _portText = std::to_string(ntohs(addr.sin_port));
}

int LoopbackListener::acceptOne() const {
    for (;;) {
        const int fd = ::accept(_fd, nullptr, nullptr);
        if (fd >= 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        check(errno == EINTR, "accept()");
    }
}

LoopbackPeer::LoopbackPeer(int fd) : _fd(fd) {}

LoopbackPeer::~LoopbackPeer() {
    // Joins first, because the thread still uses _fd and because destroying a joinable std::thread
    // terminates the process.
    finish();
    const linger reset{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(_fd);
}

void LoopbackPeer::start(std::vector<std::string_view> pieces, int clientFd, bool waitForDrain) {
    // Only the views move into the thread, not their bytes, so the caller must keep those alive
    // until finish() returns.
    _thread = std::thread(&LoopbackPeer::run, this, std::move(pieces), clientFd, waitForDrain);
}

const std::string& LoopbackPeer::finish() {
    // False when start() was never called or the thread is already joined, so the destructor can
    // call this again.
    if (_thread.joinable()) {
        _thread.join();
    }
    return _received;
}

void LoopbackPeer::run(std::vector<std::string_view> pieces, int clientFd, bool waitForDrain) {
    if (!awaitRequest()) {
        return;
    }
    for (std::string_view piece : pieces) {
        if (waitForDrain) {
            waitUntilDrained(clientFd);
        }
        // A client that gave up closed its side: the rest cannot be delivered.
        if (!writeAll(piece)) {
            break;
        }
    }
    ::shutdown(_fd, SHUT_WR);
    recordUntilClosed();
}

bool LoopbackPeer::writeAll(std::string_view piece) const {
    while (!piece.empty()) {
        // send() may take only part of the piece, hence the loop; MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(_fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void LoopbackPeer::waitUntilDrained(int clientFd) const {
    // Bounded, so that a client busy elsewhere only costs the piece boundary, never a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int unread = 0;
    // Ends on whichever comes first: the client stopped, the ioctl failed, nothing is left unread,
    // or the deadline passed.
    while (!_clientStopped && ::ioctl(clientFd, FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

bool LoopbackPeer::receiveSome() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        _received.append(buf, static_cast<size_t>(n));
        return true;
    }
}

bool LoopbackPeer::awaitRequest() {
    for (;;) {
        const size_t headEnd = _received.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string_view head(_received.data(), headEnd);
            const size_t field = head.find("Content-Length: ");
            // The 16 skips "Content-Length: "; strtoul stops at the CR after the digits. With
            // headEnd 100 and length 7, the request is whole at 111 bytes.
            const size_t length = field == std::string_view::npos ? 0 : std::strtoul(head.data() + field + 16, nullptr, 10);
            if (_received.size() >= headEnd + 4 + length) {
                return true;
            }
        }
        if (!receiveSome()) {
            return false;
        }
    }
}

void LoopbackPeer::recordUntilClosed() {
    while (receiveSome()) {
    }
}

}  // namespace fuzz

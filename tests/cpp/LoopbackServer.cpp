// Scripted loopback server: one thread, non-blocking sockets and a wake pipe so that release()
// and destruction reach it wherever it waits.
#include "tests/cpp/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace net::proto::test {

namespace {

// Plays a list of connection scripts to real TCP clients on the loopback address. The constructor
// opens the listening socket and starts one thread, which accepts connections in turn, serves each
// with the next script, and then reads until the client closes. Received bytes, release counts and
// the stop and done flags are shared with the test's thread under one mutex. Because the server
// thread may be blocked in poll, a change it must notice is made under the mutex first and then
// announced by a byte in the wake pipe.
[[noreturn]] void failSetup(const char* what) {
    throw std::runtime_error(std::string("LoopbackServer: ") + what + ": " + std::strerror(errno));
}

// Content-Length of a request head, 0 when the header is missing.
size_t contentLength(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break makes the name match only at the start of a header line; in the
    // lowered copy, case no longer matters.
    const size_t field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos) {
        return 0;
    }
    return std::stoul(lower.substr(field + std::strlen("\r\ncontent-length:")));
}

}  // namespace

ConnectionScript& ConnectionScript::awaitRequest() {
    _steps.push_back({Step::Kind::AWAIT_REQUEST, {}});
    return *this;
}

ConnectionScript& ConnectionScript::send(std::string bytes) {
    _steps.push_back({Step::Kind::SEND, std::move(bytes)});
    return *this;
}

ConnectionScript& ConnectionScript::stall() {
    _steps.push_back({Step::Kind::STALL, {}});
    return *this;
}

ConnectionScript& ConnectionScript::oneBytePerWrite() {
    _oneBytePerWrite = true;
    return *this;
}

// n counts the bytes of all the script's send steps together.
ConnectionScript& ConnectionScript::closeAfter(size_t n) {
    _closeAfter = n;
    return *this;
}

// _received takes its size from _scripts, as the parameter has been moved from; _scripts must
// therefore be initialised first.
LoopbackServer::LoopbackServer(std::vector<ConnectionScript> scripts)
    : _scripts(std::move(scripts)), _received(_scripts.size()) {
    if (::pipe2(_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        failSetup("pipe2");
    }
    _listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_listenFd < 0) {
        failSetup("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 here, so the system picks a free one, and getsockname then writes it
    // into address.
    if (::bind(_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(_listenFd, 16) != 0 ||
        ::getsockname(_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failSetup("listen");
    }
    _port = ntohs(address.sin_port);
    // Started last, since run needs the sockets and the pipe.
    _thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    wake();
    // The thread still uses the descriptors, so they are closed only after it has ended.
    _thread.join();
    ::close(_listenFd);
    ::close(_wakePipe[0]);
    ::close(_wakePipe[1]);
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(_mutex);
        ++_releases;
    }
    wake();
}

std::string LoopbackServer::received(size_t connection) const {
    std::lock_guard lock(_mutex);
    return _received.at(connection);
}

// Returns when run has left its loop, so a client that keeps its last connection open holds this
// up.
void LoopbackServer::waitUntilDone() {
    std::unique_lock lock(_mutex);
    _doneChanged.wait(lock, [this] { return _done; });
}

void LoopbackServer::wake() {
    const char byte = 0;
    // A full pipe already guarantees a wake-up, so a failed write needs no handling.
    [[maybe_unused]] ssize_t ignored = ::write(_wakePipe[1], &byte, 1);
}

bool LoopbackServer::waitFor(int fd, short events) {
    for (;;) {
        {
            // The wake-up of a stop may have been taken by an earlier wait.
            std::lock_guard lock(_mutex);
            if (_stopping) {
                return false;
            }
        }
        pollfd fds[2] = {{fd, events, 0}, {_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (fds[1].revents != 0) {
            char sink[64];
            // Emptied completely, or poll would return at once on the old bytes. A release's byte
            // can be dropped here because _releases keeps the count.
            while (::read(_wakePipe[0], sink, sizeof(sink)) > 0) {
            }
            std::lock_guard lock(_mutex);
            if (_stopping) {
                return false;
            }
        }
        // Errors and hang-ups count as ready too; the caller's next socket call reports them.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

void LoopbackServer::run() {
    for (size_t index = 0; index < _scripts.size(); ++index) {
        if (!waitFor(_listenFd, POLLIN)) {
            break;
        }
        const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR) {
                break;
            }
            // At index 0 this wraps to the largest size_t, and the loop's increment brings it back
            // to 0.
            --index;  // a connection that vanished before accept does not use up a script
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        serve(index, fd, _scripts[index]);
        ::close(fd);
    }
    std::lock_guard lock(_mutex);
    _done = true;
    _doneChanged.notify_all();
}

void LoopbackServer::serve(size_t index, int fd, const ConnectionScript& script) {
    size_t consumed = 0;
    size_t sent = 0;
    for (const ConnectionScript::Step& step : script._steps) {
        bool goOn = true;
        switch (step.kind) {
            case ConnectionScript::Step::Kind::AWAIT_REQUEST:
                goOn = awaitRequest(index, fd, consumed);
                break;
            case ConnectionScript::Step::Kind::SEND:
                goOn = sendBytes(fd, step.bytes, script, sent);
                break;
            case ConnectionScript::Step::Kind::STALL:
                goOn = stall();
                break;
        }
        if (!goOn) {
            break;
        }
    }
    // Runs even after a step failed, so what the client sends after a half-close is still
    // recorded.
    drainUntilClosed(index, fd);
}

bool LoopbackServer::recvSome(size_t index, int fd) {
    if (!waitFor(fd, POLLIN)) {
        return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
        std::lock_guard lock(_mutex);
        _received[index].append(buffer, static_cast<size_t>(n));
        return true;
    }
    // A closed peer (n is 0) or a real error gives false, while a spurious wake-up gives true so
    // that the caller tries again.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool LoopbackServer::awaitRequest(size_t index, int fd, size_t& consumed) {
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            const std::string_view pending = std::string_view(_received[index]).substr(consumed);
            const size_t headEnd = pending.find("\r\n\r\n");
            if (headEnd != std::string_view::npos) {
                // With 60 bytes before the blank line and a Content-Length of 10, the request
                // takes 60 + 4 + 10 = 74 bytes. Bytes beyond that stay pending for the next
                // awaitRequest step.
                const size_t total = headEnd + 4 + contentLength(pending.substr(0, headEnd + 2));
                if (pending.size() >= total) {
                    consumed += total;
                    return true;
                }
            }
        }
        // The lock is released by now, as recvSome takes the same mutex.
        if (!recvSome(index, fd)) {
            return false;
        }
    }
}

bool LoopbackServer::sendBytes(int fd, const std::string& bytes, const ConnectionScript& script,
                               size_t& sent) {
    size_t offset = 0;
    for (;;) {
        // Tested before the end of bytes, so a limit reached with the last byte still closes. With
        // a limit of 10 and steps of 6 and 8 bytes, the second step sends 4 and stops.
        if (script._closeAfter && sent >= *script._closeAfter) {
            ::shutdown(fd, SHUT_WR);
            return false;
        }
        if (offset == bytes.size()) {
            return true;
        }
        size_t limit = script._oneBytePerWrite ? 1 : bytes.size() - offset;
        if (script._closeAfter) {
            limit = std::min(limit, *script._closeAfter - sent);
        }
        if (!waitFor(fd, POLLOUT)) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + offset, limit, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return false;
        }
        offset += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
        if (script._oneBytePerWrite) {
            // Gives the reader a chance to take each byte in a read of its own.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

bool LoopbackServer::stall() {
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping) {
                return false;
            }
            // Comparing counts lets a release that came before the stall still open it, one
            // release for each stall.
            if (_releases > _stallsPassed) {
                ++_stallsPassed;
                return true;
            }
        }
        // A byte written after the check above stays in the pipe, so this poll returns at once and
        // no release is missed.
        pollfd wakeUp{_wakePipe[0], POLLIN, 0};
        ::poll(&wakeUp, 1, -1);
        char sink[64];
        while (::read(_wakePipe[0], sink, sizeof(sink)) > 0) {
        }
    }
}

void LoopbackServer::drainUntilClosed(size_t index, int fd) {
    while (recvSome(index, fd)) {
    }
}

}  // namespace net::proto::test

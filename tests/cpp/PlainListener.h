// A listening socket on 127.0.0.1 without any serving thread: connections complete through its
// backlog and the test accepts them itself when it needs the server's end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace net::proto::test {

class PlainListener {
public:
    explicit PlainListener(int backlog = 8) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_fd, backlog) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("PlainListener: cannot listen on 127.0.0.1");
        }
        _port = ntohs(address.sin_port);
    }
    ~PlainListener() { ::close(_fd); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    std::string portText() const { return std::to_string(_port); }
    // The server's end of the next pending connection; the caller closes it.
    int accept() { return ::accept(_fd, nullptr, nullptr); }

private:
    int _fd;
    uint16_t _port;
};

// A port on 127.0.0.1 where nothing listens: bound once by the system, then released.
inline std::string unusedPort() { return PlainListener().portText(); }

}  // namespace net::proto::test

// Connection handling, request sending and response reading of the transport client.
#include "net/korvel_proto_client/KorvelClient.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AddressResolution.h"
#include "net/korvel_proto_client/ForkGeneration.h"
#include "net/korvel_proto_client/IovecCursor.h"
#include "net/korvel_proto_client/ResultReader.h"
#include "storage/columns/LocalMemory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace net::proto {

namespace {

constexpr uint64_t noneValue = std::numeric_limits<uint64_t>::max();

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

std::string hexText(uint64_t value) {
    return value == noneValue ? std::string("head") : fmt::format("{:x}", value);
}

// True when text contains a byte below minAllowed, the byte 127 or one of forbidden.
bool containsUnsafeByte(std::string_view text, unsigned char minAllowed, std::string_view forbidden) {
    return std::any_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < minAllowed || byte == 127 || forbidden.find(c) != std::string_view::npos;
    });
}

// The decimal status code of an HTTP status line; an empty code text is 0.
int32_t parseStatusCode(std::string_view code) {
    int32_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') {
            throw ProtocolException("Malformed HTTP status code");
        }
        const int digit = c - '0';
        if (value > (std::numeric_limits<int32_t>::max() - digit) / 10) {
            throw ProtocolException("Malformed HTTP status code");
        }
        value = value * 10 + digit;
    }
    return value;
}

void checkStatusLine(std::string_view head) {
    const std::string_view statusLine = head.substr(0, head.find("\r\n"));
    const size_t blank = statusLine.find(' ');
    if (statusLine.empty() || blank == std::string_view::npos) {
        throw ProtocolException("Malformed HTTP response status line");
    }
    const std::string_view afterBlank = statusLine.substr(blank + 1);
    const int32_t status = parseStatusCode(afterBlank.substr(0, afterBlank.find(' ')));
    if (status != 200) {
        throw ProtocolException(fmt::format("Server returned HTTP {}", status));
    }
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// A setting's value in a message: printable ASCII as it is, other bytes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out + '"';
}

void checkRemoteAddress(const std::string& host) {
    if (containsUnsafeByte(host, 32, "")) {
        throw KorvelException(
            fmt::format("Invalid remote address {}: it must not contain control characters", quoted(host)));
    }
}

void checkRemotePort(const std::string& port) {
    const bool digitsOnly = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly || std::stoi(port) < 1 || std::stoi(port) > 65535) {
        throw KorvelException(
            fmt::format("Invalid remote port {}: it must be a decimal number from 1 to 65535", quoted(port)));
    }
}

// Blocking reads and writes of the socket return at least every tick, so that the client can look
// at cancel requests, time limits and signals while it waits.
void setTickTimeouts(int fd) {
    constexpr auto tickMicroseconds = std::chrono::microseconds(WaitControl::tick).count();
    const timeval tick{0, static_cast<suseconds_t>(tickMicroseconds)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick)) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick)) < 0) {
        throw ConnectionException(withSystemError("Failed to set socket timeouts: ", errno));
    }
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Whether a response head has a Connection header whose value lists the token "close".
bool asksToClose(std::string_view head) {
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), "connection")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty()) {
                const size_t comma = value.find(',');
                std::string_view token = value.substr(0, comma);
                token.remove_prefix(std::min(token.find_first_not_of(" \t"), token.size()));
                token = token.substr(0, token.find_last_not_of(" \t") + 1);
                if (equalsIgnoringCase(token, "close")) {
                    return true;
                }
                value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            }
        }
        lineStart = lineEnd < head.size() ? lineEnd : std::string_view::npos;
    }
    return false;
}

}  // namespace

KorvelClient::KorvelClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                           size_t inBufCapacity)
    : _host(host),
      _port(port),
      _graphName("default"),
      _commitHash(noneValue),
      _changeID(noneValue),
      _socket(-1),
      _reconnectAtNextQuery(false),
      _mem(mem),
      _scratch{},
      _scratchPos(0),
      _scratchLen(0),
      _headerBuf{},
      _inBuf(inBufCapacity),
      // A client that only connects and reads (no query) may run without column memory.
      _embeddingBuffer(mem != nullptr ? mem->storageRecycler().get() : nullptr) {
    checkRemoteAddress(host);
    checkRemotePort(port);
    countForks();
}

KorvelClient::~KorvelClient() {
    if (_socket >= 0) {
        ::close(_socket);
    }
}

void KorvelClient::setRemoteAddress(const std::string& host) {
    checkRemoteAddress(host);
    const std::lock_guard lock(_settingsMutex);
    _host = host;
}

void KorvelClient::setRemotePort(const std::string& port) {
    checkRemotePort(port);
    const std::lock_guard lock(_settingsMutex);
    _port = port;
}

void KorvelClient::setGraphName(const std::string& graphName) {
    const std::lock_guard lock(_settingsMutex);
    _graphName = graphName;
}

void KorvelClient::setChangeID(uint64_t changeID) {
    const std::lock_guard lock(_settingsMutex);
    _changeID = changeID;
}

void KorvelClient::clearChangeID() { setChangeID(noneValue); }

void KorvelClient::setCommitHash(uint64_t commitHash) {
    const std::lock_guard lock(_settingsMutex);
    _commitHash = commitHash;
}

void KorvelClient::clearCommitHash() { setCommitHash(noneValue); }

void KorvelClient::setConnectTimeout(std::optional<Duration> limit) {
    const std::lock_guard lock(_settingsMutex);
    _connectTimeout = limit;
}

void KorvelClient::setQueryTimeout(std::optional<Duration> limit) {
    const std::lock_guard lock(_settingsMutex);
    _queryTimeout = limit;
}

std::string KorvelClient::remoteAddress() const {
    const std::lock_guard lock(_settingsMutex);
    return _host;
}

std::string KorvelClient::remotePort() const {
    const std::lock_guard lock(_settingsMutex);
    return _port;
}

std::string KorvelClient::graphName() const {
    const std::lock_guard lock(_settingsMutex);
    return _graphName;
}

uint64_t KorvelClient::changeID() const {
    const std::lock_guard lock(_settingsMutex);
    return _changeID;
}

uint64_t KorvelClient::commitHash() const {
    const std::lock_guard lock(_settingsMutex);
    return _commitHash;
}

std::optional<KorvelClient::Duration> KorvelClient::connectTimeout() const {
    const std::lock_guard lock(_settingsMutex);
    return _connectTimeout;
}

std::optional<KorvelClient::Duration> KorvelClient::queryTimeout() const {
    const std::lock_guard lock(_settingsMutex);
    return _queryTimeout;
}

void KorvelClient::setInterruptCheck(std::function<void()> check) { _wait.setInterruptCheck(std::move(check)); }

void KorvelClient::requestCancel() noexcept { _wait.requestCancel(); }

bool KorvelClient::isConnected() const { return _socket >= 0; }

bool KorvelClient::reconnectsAtNextQuery() const { return _reconnectAtNextQuery; }

void KorvelClient::retryOrThrow(const char* prefix) {
    const int error = errno;
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        throw ConnectionException(withSystemError(prefix, error));
    }
    _wait.check();
}

int KorvelClient::connectSocket(const addrinfo& addr, int* error) {
    DescriptorGuard fd(::socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC, addr.ai_protocol));
    if (fd.get() < 0 || !setNonBlocking(fd.get(), true)) {
        *error = errno;
        return -1;
    }
    // A non-blocking connect goes on in the background while the checks run every tick.
    if (::connect(fd.get(), addr.ai_addr, addr.ai_addrlen) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = errno;
            return -1;
        }
        pollfd writable{fd.get(), POLLOUT, 0};
        int ready;
        while ((ready = ::poll(&writable, 1, _wait.pollMilliseconds())) <= 0) {
            if (ready < 0 && errno != EINTR) {
                *error = errno;
                return -1;
            }
            _wait.check();
        }
        socklen_t errorLen = sizeof(*error);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, error, &errorLen) < 0) {
            *error = errno;
        }
        if (*error != 0) {
            return -1;
        }
    }
    if (!setNonBlocking(fd.get(), false)) {
        *error = errno;
        return -1;
    }
    setTickTimeouts(fd.get());
    return fd.release();
}

int KorvelClient::connectFirstAccepting(const addrinfo* addresses, int* lastError) {
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        const int fd = connectSocket(*entry, lastError);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

void KorvelClient::openConnection() {
    std::string host;
    std::string port;
    std::optional<Duration> limit;
    {
        const std::lock_guard lock(_settingsMutex);
        host = _host;
        port = _port;
        limit = _connectTimeout;
    }
    _wait.startDeadline(limit, fmt::format("Connecting to {}:{}", host, port));
    try {
        const AddressList addresses = resolveAddress(host, port, _wait);
        int lastError = 0;
        const int fd = connectFirstAccepting(addresses.get(), &lastError);
        if (fd < 0) {
            throw ConnectionException(
                withSystemError(fmt::format("Failed to connect to {}:{}: ", host, port), lastError));
        }
        _socket = fd;
        _socketGeneration = forkGeneration();
        _reconnectAtNextQuery = false;
    } catch (...) {
        _wait.clearDeadline();
        throw;
    }
    _wait.clearDeadline();
}

void KorvelClient::connect() {
    closeConnection();
    openConnection();
}

void KorvelClient::disconnect() {
    closeConnection();
    _reconnectAtNextQuery = false;
}

void KorvelClient::abandonConnection() {
    // A client that was never connected (or was disconnected) has no connection to come back to.
    _reconnectAtNextQuery = _reconnectAtNextQuery || isConnected();
    closeConnection();
}

void KorvelClient::closeConnection() {
    // An open query's rest of response is lost with the connection.
    endQuery();
    closeSocket();
}

void KorvelClient::closeSocket() {
    _scratchPos = 0;
    _scratchLen = 0;
    _inBuf.clear();
    _closeAfterResponse = false;
    const int fd = _socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

void KorvelClient::endQuery() {
    _openResult.reset();
    _wait.clearDeadline();
    _wait.endCancellable();
}

void KorvelClient::dropInheritedConnection() {
    if (_socket >= 0 && _socketGeneration != forkGeneration()) {
        // The parent still uses the socket: close only this copy, without shutdown.
        _reconnectAtNextQuery = true;
        closeConnection();
    }
}

bool KorvelClient::peerHasClosed() const {
    char byte;
    const ssize_t n = ::recv(_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void KorvelClient::checkRequestLengths(const std::string& query) const {
    korvelAssert(query.length() <= std::numeric_limits<uint32_t>::max(), "Query length exceeds uint32 maximum");
    const std::lock_guard lock(_settingsMutex);
    korvelAssert(_graphName.length() <= std::numeric_limits<uint32_t>::max(),
                 "Graph name length exceeds uint32 maximum");
}

void KorvelClient::checkRequestTexts() const {
    const std::lock_guard lock(_settingsMutex);
    if (containsUnsafeByte(_graphName, 33, "&#")) {
        throw KorvelException(
            "Invalid graph name: it must not contain blanks, control characters, '&' or '#'");
    }
}

std::string KorvelClient::buildRequestHead(size_t bodyLength) const {
    std::string head;
    head.reserve(256);
    head += "POST /query?graph=";
    head += _graphName;
    head += "&commit=";
    head += hexText(_commitHash);
    head += "&change=";
    head += hexText(_changeID);
    head += " HTTP/1.1\r\nHost: ";
    // An IPv6 address is bracketed, so that its colons are not taken for the port's.
    const bool ipv6 = _host.find(':') != std::string::npos;
    head += ipv6 ? "[" + _host + "]" : _host;
    head += ':';
    head += _port;
    head += "\r\nContent-type: application/korvel-proto\r\nContent-Length: ";
    head += std::to_string(bodyLength);
    head += "\r\nConnection: Keep-Alive\r\n\r\n";
    return head;
}

void KorvelClient::sendRequest(const std::string& query) {
    checkRequestTexts();
    std::string head;
    {
        const std::lock_guard lock(_settingsMutex);
        head = buildRequestHead(query.size());
    }
    // iovec has no const form; a gather write only reads through it.
    iovec vectors[2] = {{head.data(), head.size()}, {const_cast<char*>(query.data()), query.size()}};
    IovecCursor cursor(vectors);
    while (!cursor.done()) {
        msghdr message{};
        message.msg_iov = cursor.remaining();
        message.msg_iovlen = cursor.remainingCount();
        const ssize_t sent = ::sendmsg(_socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            retryOrThrow("Failed to send HTTP request: ");
            continue;
        }
        if (sent == 0) {
            throw ConnectionException("sendmsg returned 0");
        }
        cursor.advance(static_cast<size_t>(sent));
        _wait.onProgress();
    }
}

void KorvelClient::fillScratch() {
    if (_scratchLen == scratchCapacity) {
        throw ProtocolException("HTTP scratch buffer full");
    }
    for (;;) {
        const ssize_t n = ::recv(_socket, _scratch + _scratchLen, scratchCapacity - _scratchLen, 0);
        if (n > 0) {
            _scratchLen += static_cast<size_t>(n);
            _wait.onProgress();
            return;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed during HTTP read");
        }
        retryOrThrow("Failed to read HTTP response: ");
    }
}

void KorvelClient::recvExactly(void* dst, size_t len) {
    char* to = static_cast<char*>(dst);
    const size_t fromScratch = std::min(len, _scratchLen - _scratchPos);
    if (fromScratch > 0) {
        std::memcpy(to, _scratch + _scratchPos, fromScratch);
        _scratchPos += fromScratch;
        to += fromScratch;
        len -= fromScratch;
    }
    while (len > 0) {
        const ssize_t n = ::recv(_socket, to, len, 0);
        if (n > 0) {
            to += n;
            len -= static_cast<size_t>(n);
            _wait.onProgress();
            continue;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed mid-response");
        }
        retryOrThrow("Failed to read response body: ");
    }
}

void KorvelClient::recvCrlf() {
    char crlf[2];
    recvExactly(crlf, sizeof(crlf));
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        throw ProtocolException("Expected CRLF between chunks");
    }
}

void KorvelClient::recvHttpResponseHeaders() {
    _scratchPos = 0;
    _scratchLen = 0;
    while (_scratchLen < 4) {
        fillScratch();
    }
    size_t headEnd;
    while ((headEnd = std::string_view(_scratch, _scratchLen).find("\r\n\r\n")) ==
           std::string_view::npos) {
        if (_scratchLen == scratchCapacity) {
            throw ProtocolException("HTTP response headers exceed scratch capacity");
        }
        fillScratch();
    }
    if (headEnd == 0) {
        throw ProtocolException("Malformed HTTP response status line");
    }
    checkStatusLine(std::string_view(_scratch, headEnd));
    _closeAfterResponse = asksToClose(std::string_view(_scratch, headEnd));
    _scratchPos = headEnd + 4;
}

size_t KorvelClient::recvChunkSizeLine() {
    char line[10];
    recvExactly(line, sizeof(line));
    if (line[8] != '\r' || line[9] != '\n') {
        throw ProtocolException("Malformed chunk size line: expected CRLF after hex digits");
    }
    size_t size = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexDigitValue(line[i]);
        if (digit < 0) {
            throw ProtocolException("Invalid character in chunk size line");
        }
        size = size * 16 + static_cast<size_t>(digit);
    }
    return size;
}

void KorvelClient::recvChunkBody(size_t chunkSize, ProtoHeader* header, PayloadPlacement* placement) {
    korvelAssert(chunkSize >= ProtoHeader::wireSize(), "Chunk smaller than ProtoHeader");
    const size_t payload = chunkSize - ProtoHeader::wireSize();
    _inBuf.clear();
    if (payload > _inBuf.capacity()) {
        throw ProtocolException("Server proto payload exceeds client inbuf capacity");
    }
    iovec targets[4] = {{_headerBuf, sizeof(_headerBuf)}, {nullptr, 0}, {_inBuf.storage(), payload}, {nullptr, 0}};
    size_t placed = 0;
    if (placement != nullptr && payload >= minPlacedPayload) {
        recvPacketHeader();
        const std::span<char> leading =
            placement->leadingPayloadTarget(ProtoHeader::decode(_headerBuf, sizeof(_headerBuf)), payload);
        korvelAssert(leading.size() <= payload, "Placed {} bytes of a payload of {}", leading.size(), payload);
        placed = leading.size();
        targets[0].iov_len = 0;
        targets[1] = {leading.data(), placed};
        targets[2].iov_len = payload - placed;
    }
    IovecCursor packet(std::span(targets, 3));
    _scratchPos += packet.fillFrom(_scratch + _scratchPos, _scratchLen - _scratchPos);
    if (!packet.done()) {
        recvPacketRest(targets);
    }
    _inBuf.setSize(payload - placed);
    *header = ProtoHeader::decode(_headerBuf, sizeof(_headerBuf));
}

void KorvelClient::recvPacketHeader() {
    iovec target{_headerBuf, sizeof(_headerBuf)};
    IovecCursor cursor(std::span(&target, 1));
    _scratchPos += cursor.fillFrom(_scratch + _scratchPos, _scratchLen - _scratchPos);
    recvVectors(cursor, 0);
}

void KorvelClient::recvPacketRest(std::span<iovec, 4> targets) {
    // Every chunk's data is followed by its CR LF and the next chunk's size line, so the same read
    // may take them into the (used up) scratch buffer, where recvCrlf and recvChunkSizeLine find
    // them: one system call per packet instead of three. Only the packet itself is waited for.
    _scratchPos = 0;
    _scratchLen = 0;
    targets[3] = {_scratch, chunkTrailerSize};
    IovecCursor cursor(targets);
    recvVectors(cursor, 1);
    _scratchLen = chunkTrailerSize - targets[3].iov_len;
}

void KorvelClient::recvVectors(IovecCursor& cursor, size_t unfilledTail) {
    while (cursor.remainingCount() > unfilledTail) {
        msghdr message{};
        message.msg_iov = cursor.remaining();
        message.msg_iovlen = cursor.remainingCount();
        const ssize_t n = ::recvmsg(_socket, &message, 0);
        if (n > 0) {
            cursor.advance(static_cast<size_t>(n));
            _wait.onProgress();
            continue;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed mid-chunk");
        }
        retryOrThrow("readv failed: ");
    }
}

}  // namespace net::proto

// Connection handling, request sending and response reading of the transport client.
#include "net/korvel_proto_client/KorvelClient.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/IovecCursor.h"
#include "net/korvel_proto_client/ResultReader.h"
#include "storage/columns/LocalMemory.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        throw ConnectionException(std::string("Failed to resolve remote address: ") + gai_strerror(rc));
    }
    return AddressList(list, &freeaddrinfo);
}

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
      _embeddingBuffer(mem != nullptr ? mem->storageRecycler().get() : nullptr) {}

KorvelClient::~KorvelClient() {
    if (_socket >= 0) {
        ::close(_socket);
    }
}

void KorvelClient::setRemoteAddress(const std::string& host) { _host = host; }

void KorvelClient::setRemotePort(const std::string& port) { _port = port; }

void KorvelClient::setGraphName(const std::string& graphName) { _graphName = graphName; }

void KorvelClient::setChangeID(uint64_t changeID) { _changeID = changeID; }

void KorvelClient::clearChangeID() { _changeID = noneValue; }

void KorvelClient::setCommitHash(uint64_t commitHash) { _commitHash = commitHash; }

void KorvelClient::clearCommitHash() { _commitHash = noneValue; }

const std::string& KorvelClient::remoteAddress() const { return _host; }

const std::string& KorvelClient::remotePort() const { return _port; }

const std::string& KorvelClient::graphName() const { return _graphName; }

uint64_t KorvelClient::changeID() const { return _changeID; }

uint64_t KorvelClient::commitHash() const { return _commitHash; }

void KorvelClient::setInterruptCheck(std::function<void()> check) {
    _interruptCheck = std::move(check);
}

bool KorvelClient::isConnected() const { return _socket >= 0; }

bool KorvelClient::reconnectsAtNextQuery() const { return _reconnectAtNextQuery; }

void KorvelClient::onInterrupted() const {
    if (_interruptCheck) {
        _interruptCheck();
    }
}

int KorvelClient::connectSocket(int fd, const sockaddr* addr, socklen_t addrLen) const {
    if (::connect(fd, addr, addrLen) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return errno;
    }
    // An interrupted connect goes on in the background and calling it again would fail
    // (EALREADY), so wait for its outcome instead.
    onInterrupted();
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
        onInterrupted();
    }
    int error = 0;
    socklen_t errorLen = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) < 0) {
        return errno;
    }
    return error;
}

void KorvelClient::connect() {
    closeConnection();
    const AddressList addresses = resolve(_host, _port);
    int lastError = 0;
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        DescriptorGuard fd(::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        lastError = connectSocket(fd.get(), entry->ai_addr, entry->ai_addrlen);
        if (lastError == 0) {
            _socket = fd.release();
            _reconnectAtNextQuery = false;
            return;
        }
    }
    throw ConnectionException(withSystemError(fmt::format("Failed to connect to {}:{}: ", _host, _port),
                                              lastError));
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
    _openResult.reset();
    _scratchPos = 0;
    _scratchLen = 0;
    _inBuf.clear();
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
}

void KorvelClient::checkRequestLengths(const std::string& query) const {
    korvelAssert(query.length() <= std::numeric_limits<uint32_t>::max(), "Query length exceeds uint32 maximum");
    korvelAssert(_graphName.length() <= std::numeric_limits<uint32_t>::max(),
                 "Graph name length exceeds uint32 maximum");
}

void KorvelClient::checkRequestTexts() const {
    if (containsUnsafeByte(_graphName, 33, "&#")) {
        throw KorvelException(
            "Invalid graph name: it must not contain blanks, control characters, '&' or '#'");
    }
    if (containsUnsafeByte(_host, 32, "")) {
        throw KorvelException("Invalid remote address: it must not contain control characters");
    }
    if (containsUnsafeByte(_port, 32, "")) {
        throw KorvelException("Invalid remote port: it must not contain control characters");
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
    head += _host;
    head += ':';
    head += _port;
    head += "\r\nContent-type: application/korvel-proto\r\nContent-Length: ";
    head += std::to_string(bodyLength);
    head += "\r\nConnection: Keep-Alive\r\n\r\n";
    return head;
}

void KorvelClient::sendRequest(const std::string& query) {
    checkRequestTexts();
    std::string head = buildRequestHead(query.size());
    // iovec has no const form; a gather write only reads through it.
    iovec vectors[2] = {{head.data(), head.size()}, {const_cast<char*>(query.data()), query.size()}};
    IovecCursor cursor(vectors);
    while (!cursor.done()) {
        msghdr message{};
        message.msg_iov = cursor.remaining();
        message.msg_iovlen = cursor.remainingCount();
        const ssize_t sent = ::sendmsg(_socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                onInterrupted();
                continue;
            }
            if (errno == EAGAIN) {
                continue;
            }
            throw ConnectionException(withSystemError("Failed to send HTTP request: ", errno));
        }
        if (sent == 0) {
            throw ConnectionException("sendmsg returned 0");
        }
        cursor.advance(static_cast<size_t>(sent));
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
            return;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed during HTTP read");
        }
        if (errno != EINTR) {
            throw ConnectionException(withSystemError("Failed to read HTTP response: ", errno));
        }
        onInterrupted();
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
            continue;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed mid-response");
        }
        if (errno != EINTR) {
            throw ConnectionException(withSystemError("Failed to read response body: ", errno));
        }
        onInterrupted();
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
            continue;
        }
        if (n == 0) {
            throw ConnectionException("Connection closed mid-chunk");
        }
        if (errno != EINTR) {
            throw ConnectionException(withSystemError("readv failed: ", errno));
        }
        onInterrupted();
    }
}

}  // namespace net::proto

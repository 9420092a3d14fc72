// The transport client's settings, its connection and the HTTP request of a query.
#include "net/korvel_proto_client/KorvelClient.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/RequestTexts.h"
#include "storage/columns/LocalMemory.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace net::proto {

namespace {

// Keeps a client's settings, manages its connection and sends the HTTP request of a query.
// Settings are read and written under _settingsMutex, and network waits happen after it is let go,
// so a change counts from the next connect or request. Closing a connection also ends the open
// query and empties the input buffer, as both belong to the old stream. A lost connection is
// marked with a reason, which stays until a connection opens successfully.
std::string hexText(uint64_t value) {
    // Hex without prefix or leading zeros: 255 becomes "ff".
    return value == noneValue ? std::string("head") : fmt::format("{:x}", value);
}

void checkRemoteAddress(const std::string& host) {
    // The host is copied into the request's Host line, where a line break would start another
    // header.
    if (containsUnsafeByte(host, 32, "")) {
        throw InvalidSettingException(
            fmt::format("Invalid remote address {}: it must not contain control characters", quoted(host)));
    }
}

void checkRemotePort(const std::string& port) {
    // The empty text needs its own test because all_of accepts it, and at most five digits keep
    // std::stoi in range. "00080" passes as 80, while "65536" fails the range check below.
    const bool digitsOnly = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly || std::stoi(port) < 1 || std::stoi(port) > 65535) {
        throw InvalidSettingException(
            fmt::format("Invalid remote port {}: it must be a decimal number from 1 to 65535", quoted(port)));
    }
}

}  // namespace

KorvelClient::KorvelClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                           size_t inBufCapacity)
    : _host(host),
      _port(port),
      _graphName("default"),
      _commitHash(noneValue),
      _changeID(noneValue),
      _reconnectAtNextQuery(false),
      _mem(mem),
      _inBuf(inBufCapacity),
      // A client that only connects and reads (no query) may run without column memory.
      _embeddingBuffer(mem != nullptr ? mem->storageRecycler().get() : nullptr) {
    checkRemoteAddress(host);
    checkRemotePort(port);
}

KorvelClient::~KorvelClient() = default;

void KorvelClient::setRemoteAddress(const std::string& host) {
    // Checked before anything is stored, so a refused value leaves the old one in place.
    checkRemoteAddress(host);
    const std::lock_guard lock(_settingsMutex);
    _host = host;
}

void KorvelClient::setRemotePort(const std::string& port) {
    checkRemotePort(port);
    const std::lock_guard lock(_settingsMutex);
    _port = port;
}

// Any text is stored here; checkRequestTexts() judges its bytes when a request is sent, so an
// unfit name fails there.
void KorvelClient::setGraphName(const std::string& graphName) {
    const std::lock_guard lock(_settingsMutex);
    _graphName = graphName;
}

void KorvelClient::setChangeID(uint64_t changeID) {
    const std::lock_guard lock(_settingsMutex);
    _changeID = changeID;
}

// hexText() turns noneValue into "head", so that is what later requests name.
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

void KorvelClient::setTls(const TlsSettings& tls) {
    // OpenSSL takes file names and the server's name as C strings.
    for (const auto& [name, text] : {std::pair{"tls_ca_file", &tls.caFile}, std::pair{"tls_cert_file", &tls.certFile},
                                     std::pair{"tls_key_file", &tls.keyFile}}) {
        // A C string ends at the first NUL, so a different file from the one given would be
        // opened.
        if (text->find('\0') != std::string::npos) {
            throw InvalidSettingException(fmt::format("Invalid {} {}: it must not contain a NUL byte", name, quoted(*text)));
        }
    }
    if (containsUnsafeByte(tls.serverName, 32, "")) {
        throw InvalidSettingException(fmt::format("Invalid tls_server_name {}: it must not contain control characters",
                                                  quoted(tls.serverName)));
    }
    const std::lock_guard lock(_settingsMutex);
    _tls = tls;
}

TlsSettings KorvelClient::tls() const {
    const std::lock_guard lock(_settingsMutex);
    return _tls;
}

void KorvelClient::setQueryTimeout(std::optional<Duration> limit) {
    const std::lock_guard lock(_settingsMutex);
    _queryTimeout = limit;
}

void KorvelClient::setBasicAuth(const std::string& user, const std::string& password) {
    // Built before locking, so the mutex is held only for the move. Basic and bearer credentials
    // share _authorization: the later call replaces the earlier.
    std::string authorization = basicAuthorization(user, password);
    const std::lock_guard lock(_settingsMutex);
    _authorization = std::move(authorization);
}

void KorvelClient::setBearerToken(const std::string& token) {
    std::string authorization = bearerAuthorization(token);
    const std::lock_guard lock(_settingsMutex);
    _authorization = std::move(authorization);
}

void KorvelClient::clearAuthorization() {
    const std::lock_guard lock(_settingsMutex);
    _authorization.clear();
}

std::string KorvelClient::authorizationScheme() const {
    const std::lock_guard lock(_settingsMutex);
    // Returns the text before the first blank, which leaves the credentials out; with no
    // authorization set it is empty.
    return _authorization.substr(0, _authorization.find(' '));
}

void KorvelClient::setHeaders(HeaderFields headers) {
    checkHeaderFields(headers);
    const std::lock_guard lock(_settingsMutex);
    _headers = std::move(headers);
}

HeaderFields KorvelClient::headers() const {
    const std::lock_guard lock(_settingsMutex);
    return _headers;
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

void KorvelClient::setInterruptCheck(std::function<void()> check) {
    _connection.wait().setInterruptCheck(std::move(check));
}

void KorvelClient::requestCancel() noexcept { _connection.wait().requestCancel(); }

bool KorvelClient::isConnected() const { return _connection.isOpen(); }

bool KorvelClient::reconnectsAtNextQuery() const { return _reconnectAtNextQuery; }

KorvelClient::Reconnects KorvelClient::reconnects() const { return {_reconnectCount.load(), _lastReconnect.load()}; }

void KorvelClient::markReconnect(ReconnectReason reason) {
    // The first reason wins: a further loss before the reconnect does not overwrite it.
    if (!_reconnectAtNextQuery) {
        _pendingReconnect = reason;
    }
    _reconnectAtNextQuery = true;
}

void KorvelClient::openConnection() {
    std::string host;
    std::string port;
    std::optional<Duration> limit;
    TlsSettings tls;
    {
        // The settings are copied so that open() runs without the mutex; a slow connect would
        // otherwise block every setter and getter.
        const std::lock_guard lock(_settingsMutex);
        host = _host;
        port = _port;
        limit = _connectTimeout;
        tls = _tls;
    }
    _connection.open(host, port, limit, tls);
    // Reached only when open() succeeded, so a failed attempt keeps the mark and its reason.
    _reconnectAtNextQuery = false;
    _pendingReconnect = ReconnectReason::None;
}

void KorvelClient::connect() {
    // Must come before beginCancellable(): closing runs endQuery(), whose endCancellable() would
    // end the stretch just begun.
    closeConnection();
    // A connect may wait for the handshake as long as connect_timeout allows: a cancel ends it.
    WaitControl& wait = _connection.wait();
    wait.beginCancellable();
    try {
        openConnection();
    } catch (...) {
        wait.endCancellable();
        throw;
    }
    wait.endCancellable();
}

void KorvelClient::disconnect() {
    closeConnection();
    // A deliberate disconnect drops the mark. The pending reason may stay, because markReconnect()
    // overwrites it while the mark is unset.
    _reconnectAtNextQuery = false;
}

void KorvelClient::abandonConnection(ReconnectReason reason) {
    // A client that was never connected (or was disconnected) has no connection to come back to.
    if (isConnected()) {
        markReconnect(reason);
    }
    closeConnection();
}

void KorvelClient::closeConnection() {
    // An open query's rest of response is lost with the connection.
    endQuery();
    // Bytes left from the old connection would otherwise be read as the start of the next
    // response.
    _inBuf.clear();
    _connection.close();
}

void KorvelClient::endQuery() {
    _response.reset();
    _connection.wait().clearDeadline();
    _connection.wait().endCancellable();
}

void KorvelClient::dropInheritedConnection() {
    if (_connection.isInherited()) {
        // The parent still uses the socket: close only this copy, without shutdown.
        markReconnect(ReconnectReason::InheritedThroughFork);
        closeConnection();
    }
}

void KorvelClient::checkRequestLengths(const std::string& query) const {
    // A length of 4294967295 bytes passes and one more fails. The query is the caller's, so only
    // the graph name needs the mutex.
    korvelAssert(query.length() <= std::numeric_limits<uint32_t>::max(), "Query length exceeds uint32 maximum");
    const std::lock_guard lock(_settingsMutex);
    korvelAssert(_graphName.length() <= std::numeric_limits<uint32_t>::max(),
                 "Graph name length exceeds uint32 maximum");
}

void KorvelClient::checkRequestTexts() const {
    const std::lock_guard lock(_settingsMutex);
    // The name goes into the request target unescaped: a blank would end the target, '#' would
    // begin a fragment, and "a&commit=1" would add a second commit parameter.
    if (containsUnsafeByte(_graphName, 33, "&#")) {
        throw InvalidSettingException(
            "Invalid graph name: it must not contain blanks, control characters, '&' or '#'");
    }
}

// Reads the settings without locking, so the caller must hold _settingsMutex. Graph "default" with
// no commit or change set gives "POST /query?graph=default&commit=head&change=head HTTP/1.1".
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
    // The body is the bare query text, so its byte count is the whole length; the server finds the
    // end of the request by it.
    head += std::to_string(bodyLength);
    head += "\r\nConnection: Keep-Alive\r\n";
    appendHeaderLines(head, _authorization, _headers);
    // This empty line ends the head, so header lines must be appended before it.
    head += "\r\n";
    return head;
}

void KorvelClient::sendRequest(const std::string& query) {
    // Called before the lock below, because it takes the same mutex itself.
    checkRequestTexts();
    std::string head;
    {
        const std::lock_guard lock(_settingsMutex);
        head = buildRequestHead(query.size());
    }
    // iovec has no const form; a gather write only reads through it.
    iovec vectors[2] = {{head.data(), head.size()}, {const_cast<char*>(query.data()), query.size()}};
    // Head and body go out in one gather write without being joined. send() changes the vectors,
    // not the texts, which must live until it returns.
    _connection.send(vectors);
}

}  // namespace net::proto

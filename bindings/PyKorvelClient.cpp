// The Python client object: ownership of memory and transport client, and the settings calls.
#include "bindings/PyKorvelClient.h"

#include "bindings/CommitHash.h"
#include "bindings/ConversionBytes.h"
#include "bindings/DataframeToNumpy.h"
#include "bindings/PythonSignals.h"
#include "errors/KorvelException.h"
#include "errors/QueryException.h"
#include "net/korvel_proto_client/ResultStreamReader.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/ForkGeneration.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/LocalMemory.h"

#include <fmt/format.h>

#include <chrono>

namespace pybindings {

namespace {

using net::proto::KorvelClient;

// Largest packet payload a response may carry.
constexpr size_t inputBufferCapacity = 1048576;

// The mark of a call of this process that uses the connection (see PyKorvelClient::_runningIn).
uint64_t runningMark() { return net::proto::forkGeneration() + 1; }

// Marks the call as running unless one of this process already is; false then.
bool claimRunning(std::atomic<uint64_t>* running) {
    const uint64_t mark = runningMark();
    uint64_t seen = running->load();
    do {
        if (seen == mark) {
            return false;
        }
    } while (!running->compare_exchange_weak(seen, mark));
    return true;
}

// Marks a call that uses the connection as running for as long as the object lives.
class RunningQuery {
public:
    // Runs the signal handlers while the call waits when it is on the main thread.
    RunningQuery(std::atomic<uint64_t>* running, const char* operation, KorvelClient& client) : _running(running) {
        // Before the mark: nothing after it may throw, since a constructor that throws leaves it set.
        const bool mainThread = onMainThread();
        if (!claimRunning(_running)) {
            const std::string_view what = std::string_view(operation) == "query" ? "another query" : "a query";
            throw KorvelException(fmt::format("{} called while {} of this client is running", operation, what));
        }
        client.setInterruptCheck(mainThread ? runPythonSignalHandlers : std::function<void()>());
    }
    ~RunningQuery() { _running->store(0); }
    RunningQuery(const RunningQuery&) = delete;
    RunningQuery& operator=(const RunningQuery&) = delete;

private:
    std::atomic<uint64_t>* _running;
};

std::optional<KorvelClient::Duration> durationOf(std::optional<double> seconds, const char* name) {
    if (!seconds) {
        return std::nullopt;
    }
    // Below a nanosecond a limit would be none; past 100 years it would overflow the clock.
    if (!(*seconds >= 1e-9 && *seconds <= 3.2e9)) {
        throw InvalidSettingException(fmt::format("Invalid {}: {} (it must be a positive number of seconds or None)", name,
                                          *seconds));
    }
    return std::chrono::duration_cast<KorvelClient::Duration>(std::chrono::duration<double>(*seconds));
}

std::optional<double> secondsOf(std::optional<KorvelClient::Duration> limit) {
    if (!limit) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(*limit).count();
}

// A result that the server rejected fails as query fails.
void throwIfRejected(const net::proto::ResultStreamReader& reader) {
    if (reader.ended() && reader.outcome().status != 0) {
        throw QueryException(reader.outcome().status, reader.outcome().errorMessage);
    }
}

}  // namespace

PyKorvelClient::PyKorvelClient(const std::string& host, const std::string& port)
    : _memory(std::make_unique<db::LocalMemory>()),
      _client(std::make_unique<net::proto::KorvelClient>(host, port, _memory.get(), inputBufferCapacity)) {
}

PyKorvelClient::~PyKorvelClient() = default;

void PyKorvelClient::connect() {
    const RunningQuery running(&_runningIn, "connect", *_client);
    const nb::gil_scoped_release unlocked;
    _client->connect();
}

void PyKorvelClient::disconnect() {
    const RunningQuery running(&_runningIn, "disconnect", *_client);
    _client->disconnect();
    _memory->releaseReusable();
}

bool PyKorvelClient::isConnected() const { return _client->isConnected(); }

bool PyKorvelClient::reconnectsAtNextQuery() const { return _client->reconnectsAtNextQuery(); }

std::tuple<uint64_t, std::string, bool> PyKorvelClient::reconnects() const {
    const KorvelClient::Reconnects reconnects = _client->reconnects();
    return {reconnects.count, std::string(net::proto::reconnectReasonText(reconnects.lastReason)),
            net::proto::reconnectsAfterError(reconnects.lastReason)};
}

std::pair<uint64_t, uint64_t> PyKorvelClient::responseCounts() const {
    return {_client->responseBatches(), _client->responseBytes()};
}

std::string PyKorvelClient::remoteAddress() const { return _client->remoteAddress(); }

std::string PyKorvelClient::remotePort() const { return _client->remotePort(); }

std::string PyKorvelClient::graphName() const { return _client->graphName(); }

uint64_t PyKorvelClient::changeID() const { return _client->changeID(); }

uint64_t PyKorvelClient::commitHash() const { return _client->commitHash(); }

void PyKorvelClient::setRemoteAddress(const std::string& address) { _client->setRemoteAddress(address); }

void PyKorvelClient::setRemotePort(const std::string& port) { _client->setRemotePort(port); }

void PyKorvelClient::setGraphName(const std::string& name) { _client->setGraphName(name); }

void PyKorvelClient::setChangeID(uint64_t changeID) { _client->setChangeID(changeID); }

void PyKorvelClient::clearChangeID() { _client->clearChangeID(); }

void PyKorvelClient::setCommitHash(const std::string& text) {
    const CommitHashParse parsed = parseCommitHash(text);
    if (!parsed.ok()) {
        throw InvalidSettingException(std::string("Invalid commit hash: ") + parsed.error);
    }
    _client->setCommitHash(parsed.value);
}

void PyKorvelClient::clearCommitHash() { _client->clearCommitHash(); }

void PyKorvelClient::setBasicAuth(const std::string& user, const std::string& password) {
    _client->setBasicAuth(user, password);
}

void PyKorvelClient::setBearerToken(const std::string& token) { _client->setBearerToken(token); }

void PyKorvelClient::clearAuthorization() { _client->clearAuthorization(); }

std::string PyKorvelClient::authorizationScheme() const { return _client->authorizationScheme(); }

void PyKorvelClient::setHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    _client->setHeaders(headers);
}

std::vector<std::pair<std::string, std::string>> PyKorvelClient::headers() const { return _client->headers(); }

void PyKorvelClient::setMaxResultBytes(std::optional<size_t> bytes) { _client->setMaxResultBytes(bytes); }

std::optional<size_t> PyKorvelClient::maxResultBytes() const { return _client->maxResultBytes(); }

void PyKorvelClient::setReuseBytes(size_t bytes) {
    // Lowering the cap frees text spares, which only the running query's thread may touch.
    const RunningQuery running(&_runningIn, "set_reuse_bytes", *_client);
    _memory->setReuseCapBytes(bytes);
}

size_t PyKorvelClient::reuseBytes() const { return _memory->reuseCapBytes(); }

size_t PyKorvelClient::heldForReuse() const { return _memory->reusableBytes(); }

void PyKorvelClient::releaseMemory() {
    const RunningQuery running(&_runningIn, "release_memory", *_client);
    _memory->releaseReusable();
}

void PyKorvelClient::setTls(const net::proto::TlsSettings& tls) { _client->setTls(tls); }

net::proto::TlsSettings PyKorvelClient::tls() const { return _client->tls(); }

std::optional<double> PyKorvelClient::connectTimeout() const { return secondsOf(_client->connectTimeout()); }

std::optional<double> PyKorvelClient::queryTimeout() const { return secondsOf(_client->queryTimeout()); }

void PyKorvelClient::setConnectTimeout(std::optional<double> seconds) {
    _client->setConnectTimeout(durationOf(seconds, "connect_timeout"));
}

void PyKorvelClient::setQueryTimeout(std::optional<double> seconds) {
    _client->setQueryTimeout(durationOf(seconds, "timeout"));
}

void PyKorvelClient::cancel() { _client->requestCancel(); }

nb::dict PyKorvelClient::query(const std::string& cypher, nb::handle progress) {
    return runQuery(cypher, nullptr, progress);
}

nb::tuple PyKorvelClient::queryWithWireColumns(const std::string& cypher, nb::handle progress) {
    nb::dict wireColumns;
    nb::dict converted = runQuery(cypher, &wireColumns, progress);
    return nb::make_tuple(converted, wireColumns);
}

std::function<void(size_t)> PyKorvelClient::progressReporter(nb::handle progress) const {
    if (progress.is_none()) {
        return {};
    }
    // Runs on the query's thread without the interpreter lock; a Python exception leaves as
    // nb::python_error, which ends the query as any failure of a batch's consumer does.
    return [this, progress](size_t rows) {
        const nb::gil_scoped_acquire lock;
        progress(rows, _client->responseBatches(), _client->responseBytes());
    };
}

nb::dict PyKorvelClient::runQuery(const std::string& cypher, nb::dict* wireColumns, nb::handle progress) {
    const RunningQuery running(&_runningIn, "query", *_client);
    // The caller's reference keeps `progress` alive for the whole call.
    const std::function<void(size_t)> onBatch = progressReporter(progress);
    std::unique_ptr<net::proto::AssembledResult> result;
    {
        const nb::gil_scoped_release unlocked;
        result = _client->query(cypher, onBatch);
    }
    const net::proto::QueryOutcome& outcome = result->outcome();
    if (outcome.status != 0) {
        throw QueryException(outcome.status, outcome.errorMessage);
    }
    try {
        if (result->countsMemory()) {
            result->reserveConversion(conversionBytes(*result->dataframe()));
        }
        nb::dict converted = dataframeToNumpy(
            result->dataframe(),
            ResultStorage{_memory->storageRecycler(), result->takeEmbeddingBlocks(), &_memory->textSpares()},
            wireColumns);
        converted["time"] = nb::float_(static_cast<double>(outcome.time));
        return converted;
    } catch (...) {
        // Every failure of a query but the server's rejection ends its connection, here as in
        // the transport: the caller sees one rule whatever step failed.
        _client->abandonConnection();
        throw;
    }
}

std::unique_ptr<net::proto::ResultStreamReader> PyKorvelClient::startResultStream(const std::string& cypher,
                                                                                 bool wholeResult) {
    using Reading = net::proto::ResultStreamReader::Reading;
    const RunningQuery running(&_runningIn, "query", *_client);
    std::unique_ptr<net::proto::ResultStreamReader> reader;
    {
        const nb::gil_scoped_release unlocked;
        reader = std::make_unique<net::proto::ResultStreamReader>(
            _client.get(), cypher, _memory->storageRecycler(), wholeResult ? Reading::WholeResult : Reading::Batches,
            _memory.get());
    }
    throwIfRejected(*reader);
    return reader;
}

bool PyKorvelClient::nextStreamBatch(net::proto::ResultStreamReader& reader, ArrowArray* out) {
    const RunningQuery running(&_runningIn, "query", *_client);
    const bool ended = reader.ended();
    bool delivered;
    {
        const nb::gil_scoped_release unlocked;
        delivered = reader.next(out);
    }
    if (delivered) {
        return true;
    }
    // Reported once, when the ERROR packet is read.
    if (!ended) {
        throwIfRejected(reader);
    }
    return false;
}

bool PyKorvelClient::abandonResultStream(net::proto::ResultStreamReader& reader) {
    // Claimed before the reader is looked at: another thread may be reading it.
    const RunningQuery running(&_runningIn, "close", *_client);
    return reader.abandon();
}

net::proto::ReadConnection PyKorvelClient::lend(const char* operation) {
    if (!claimRunning(&_runningIn)) {
        throw KorvelException(fmt::format("{} called while a query of this client is running", operation));
    }
    return {_client.get(), _memory.get()};
}

void PyKorvelClient::endLoan() { _runningIn.store(0); }

bool PyKorvelClient::isQueryRunning() const { return _runningIn.load() == runningMark(); }

bool PyKorvelClient::hasOpenQuery() const { return _client->hasOpenQuery(); }

}  // namespace pybindings

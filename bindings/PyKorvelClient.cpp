// The Python client object: ownership of memory and transport client, and the settings calls.
#include "bindings/PyKorvelClient.h"

#include "bindings/CommitHash.h"
#include "bindings/ConversionBytes.h"
#include "bindings/DataframeToNumpy.h"
#include "errors/KorvelException.h"
#include "errors/QueryRejectedException.h"
#include "net/korvel_proto_client/ArrowResultReader.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/LocalMemory.h"

namespace pybindings {

namespace {

// Largest packet payload a response may carry.
constexpr size_t inputBufferCapacity = 1048576;

// Runs after a blocking system call of the transport client was interrupted by a signal. The
// client waits with the interpreter lock held, so Python's own handlers (Ctrl-C raising
// KeyboardInterrupt) run only here. When one raises, its exception abandons the operation;
// otherwise the system call is repeated.
void runPythonSignalHandlers() {
    if (PyErr_CheckSignals() != 0) {
        throw nb::python_error();
    }
}

// Marks a query as running for as long as the object lives.
class RunningQuery {
public:
    explicit RunningQuery(bool* running) : _running(running) {
        if (*_running) {
            throw KorvelException("query called while another query of this client is running");
        }
        *_running = true;
    }
    ~RunningQuery() { *_running = false; }
    RunningQuery(const RunningQuery&) = delete;
    RunningQuery& operator=(const RunningQuery&) = delete;

private:
    bool* _running;
};

// A result that the server rejected fails as query fails.
void throwIfRejected(const net::proto::ArrowResultReader& reader) {
    if (reader.ended() && reader.outcome().status != 0) {
        throw QueryRejectedException(reader.outcome().status, reader.outcome().errorMessage);
    }
}

}  // namespace

PyKorvelClient::PyKorvelClient(const std::string& host, const std::string& port)
    : _memory(std::make_unique<db::LocalMemory>()),
      _client(std::make_unique<net::proto::KorvelClient>(host, port, _memory.get(), inputBufferCapacity)) {
    _client->setInterruptCheck(runPythonSignalHandlers);
}

PyKorvelClient::~PyKorvelClient() = default;

// A signal handler may call back into the client while a query waits; replacing or closing the
// connection under the query would leave it waiting on a socket no request was sent on.
void PyKorvelClient::refuseDuringQuery(const char* operation) const {
    if (_queryRunning) {
        throw KorvelException(std::string(operation) + " called while a query of this client is running");
    }
}

void PyKorvelClient::connect() {
    refuseDuringQuery("connect");
    _client->connect();
}

void PyKorvelClient::disconnect() {
    refuseDuringQuery("disconnect");
    _client->disconnect();
    _memory->releaseReusable();
}

bool PyKorvelClient::isConnected() const { return _client->isConnected(); }

bool PyKorvelClient::reconnectsAtNextQuery() const { return _client->reconnectsAtNextQuery(); }

const std::string& PyKorvelClient::remoteAddress() const { return _client->remoteAddress(); }

const std::string& PyKorvelClient::remotePort() const { return _client->remotePort(); }

const std::string& PyKorvelClient::graphName() const { return _client->graphName(); }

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
        throw KorvelException(std::string("Invalid commit hash: ") + parsed.error);
    }
    _client->setCommitHash(parsed.value);
}

void PyKorvelClient::clearCommitHash() { _client->clearCommitHash(); }

void PyKorvelClient::setMaxResultBytes(std::optional<size_t> bytes) { _client->setMaxResultBytes(bytes); }

std::optional<size_t> PyKorvelClient::maxResultBytes() const { return _client->maxResultBytes(); }

void PyKorvelClient::setReuseBytes(size_t bytes) { _memory->setReuseCapBytes(bytes); }

size_t PyKorvelClient::reuseBytes() const { return _memory->reuseCapBytes(); }

size_t PyKorvelClient::heldForReuse() const { return _memory->reusableBytes(); }

void PyKorvelClient::releaseMemory() {
    refuseDuringQuery("release_memory");
    _memory->releaseReusable();
}

nb::dict PyKorvelClient::query(const std::string& cypher) {
    const RunningQuery running(&_queryRunning);
    const std::unique_ptr<net::proto::AssembledResult> result = _client->query(cypher);
    const net::proto::QueryResult& outcome = result->outcome();
    if (outcome.status != 0) {
        throw QueryRejectedException(outcome.status, outcome.errorMessage);
    }
    try {
        if (_client->maxResultBytes()) {
            result->reserveConversion(conversionBytes(*result->dataframe()));
        }
        nb::dict converted = dataframeToNumpy(
            result->dataframe(),
            ResultStorage{_memory->storageRecycler(), result->takeEmbeddingBlocks(), &_memory->textSpares()});
        converted["time"] = nb::float_(static_cast<double>(outcome.time));
        return converted;
    } catch (...) {
        // Every failure of a query but the server's rejection ends its connection, here as in
        // the transport: the caller sees one rule whatever step failed.
        _client->abandonConnection();
        throw;
    }
}

std::unique_ptr<net::proto::ArrowResultReader> PyKorvelClient::startArrowResult(const std::string& cypher) {
    const RunningQuery running(&_queryRunning);
    auto reader = std::make_unique<net::proto::ArrowResultReader>(_client.get(), cypher, _memory->storageRecycler());
    throwIfRejected(*reader);
    return reader;
}

bool PyKorvelClient::nextArrowBatch(net::proto::ArrowResultReader& reader, ArrowArray* out) {
    const RunningQuery running(&_queryRunning);
    const bool ended = reader.ended();
    if (reader.next(out)) {
        return true;
    }
    // Reported once, when the ERROR packet is read.
    if (!ended) {
        throwIfRejected(reader);
    }
    return false;
}

bool PyKorvelClient::hasOpenQuery() const { return _client->hasOpenQuery(); }

}  // namespace pybindings

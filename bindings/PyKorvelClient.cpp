// The Python client object: ownership of memory and transport client, and the settings calls.
#include "bindings/PyKorvelClient.h"

#include "bindings/CommitHash.h"
#include "errors/KorvelException.h"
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

}  // namespace

PyKorvelClient::PyKorvelClient(const std::string& host, const std::string& port)
    : _memory(std::make_unique<db::LocalMemory>()),
      _client(std::make_unique<net::proto::KorvelClient>(host, port, _memory.get(), inputBufferCapacity)) {
    _client->setInterruptCheck(runPythonSignalHandlers);
}

PyKorvelClient::~PyKorvelClient() = default;

void PyKorvelClient::connect() { _client->connect(); }

void PyKorvelClient::disconnect() { _client->disconnect(); }

bool PyKorvelClient::isConnected() const { return _client->isConnected(); }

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

nb::dict PyKorvelClient::query(const std::string& cypher) {
    throw KorvelException("query is not available yet");
}

}  // namespace pybindings

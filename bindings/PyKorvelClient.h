// pybindings::PyKorvelClient: the object behind one Python KorvelProtoClient.
#pragma once

#include "net/korvel_proto_client/PartitionedReader.h"
#include "net/korvel_proto_client/TlsSettings.h"
#include "storage/arrow/ArrowCDataInterface.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace db {
class LocalMemory;
}

namespace net::proto {
class ResultStreamReader;
class KorvelClient;
}

namespace pybindings {

namespace nb = nanobind;

// Owns the column memory and the transport client built on it. Failures are C++ exceptions
// (translated to the module's error classes) or Python errors (passed on unchanged). Neither
// copyable nor movable: the transport client points into the memory.
//
// Whatever waits for the network runs without the interpreter lock, so other Python threads go on;
// on the main thread the lock is taken back every tick to run signal handlers (Ctrl-C). One call
// that uses the connection runs at a time: another one meanwhile, from a thread or a signal
// handler, raises "<call> called while a query of this client is running". Settings, getters and
// cancel may be called from any thread at any time.
class PyKorvelClient {
public:
    // Builds the memory, then the transport client with a 1 MiB packet input buffer; no connection.
    PyKorvelClient(const std::string& host, const std::string& port);
    // Destroys the transport client (closing its socket) before the memory its columns live in.
    ~PyKorvelClient();
    PyKorvelClient(const PyKorvelClient&) = delete;
    PyKorvelClient& operator=(const PyKorvelClient&) = delete;

    void connect();
    // Closes the connection and frees what the client keeps for reuse (releaseMemory).
    void disconnect();
    bool isConnected() const;
    // True after a failed query closed the connection: the next query connects again first.
    bool reconnectsAtNextQuery() const;
    // (count, reason, after an error) of the client's reconnects (KorvelClient::reconnects): how
    // many times a query connected again, the text of the latest reason, and whether it was a fault.
    std::tuple<uint64_t, std::string, bool> reconnects() const;
    // (batches, bytes) of the running or last query's response so far (KorvelClient::responseBatches,
    // responseBytes).
    std::pair<uint64_t, uint64_t> responseCounts() const;
    // The settings as stored; a change id or commit hash with all 64 bits set means none.
    std::string remoteAddress() const;
    std::string remotePort() const;
    std::string graphName() const;
    uint64_t changeID() const;
    uint64_t commitHash() const;
    void setRemoteAddress(const std::string& address);
    void setRemotePort(const std::string& port);
    void setGraphName(const std::string& name);
    void setChangeID(uint64_t changeID);
    void clearChangeID();
    // Parses the text ("head" or hexadecimal); a parse error throws KorvelException
    // "Invalid commit hash: <reason>" and keeps the stored hash.
    void setCommitHash(const std::string& text);
    void clearCommitHash();
    // The credentials and header fields of every request from the next one on (see
    // net::proto::KorvelClient::setBasicAuth ...); a refused one raises InvalidSettingError whose
    // text shows no credential or header value.
    void setBasicAuth(const std::string& user, const std::string& password);
    void setBearerToken(const std::string& token);
    void clearAuthorization();
    std::string authorizationScheme() const;
    void setHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
    std::vector<std::pair<std::string, std::string>> headers() const;
    // The most memory one result may be built into, its conversion included; nullopt: no limit.
    // Crossing it raises ResultTooLargeException (KorvelClient::setMaxResultBytes).
    void setMaxResultBytes(std::optional<size_t> bytes);
    std::optional<size_t> maxResultBytes() const;
    // The cap of what the client keeps for reuse between queries (LocalMemory::setReuseCapBytes);
    // lowering it frees what lies beyond. Refused while a query runs, as releaseMemory.
    void setReuseBytes(size_t bytes);
    size_t reuseBytes() const;
    // What the client keeps for reuse now.
    size_t heldForReuse() const;
    // Frees what the client keeps for reuse; refused while a query runs.
    void releaseMemory();
    // TLS of the next connections (net::proto::TlsSettings; empty texts for none).
    void setTls(const net::proto::TlsSettings& tls);
    net::proto::TlsSettings tls() const;
    // Time limits in seconds (see net::proto::KorvelClient); None means no limit. Anything but a
    // positive finite number or None throws KorvelException "Invalid <name>: ...".
    std::optional<double> connectTimeout() const;
    std::optional<double> queryTimeout() const;
    void setConnectTimeout(std::optional<double> seconds);
    void setQueryTimeout(std::optional<double> seconds);
    // Makes the running query or open stream raise QueryCancelledError; safe from any thread and
    // from a signal handler, and does nothing when no query runs.
    void cancel();
    // Runs one query and returns {"data": ..., "dtypes": ..., "time": ...}. A nonzero status from
    // the server throws QueryException "<STATUS_NAME>: <server text>" and keeps the
    // connection; any other failure closes it, and the next query reconnects. A `progress`
    // other than None is called after each batch, with the interpreter lock, as progress(rows,
    // batches, response bytes), each so far; an exception it raises ends the query (its
    // connection is closed) and passes on unchanged. With None no batch takes the lock.
    nb::dict query(const std::string& cypher, nb::handle progress = nb::none());
    // query's dictionary and {key: (wire type code, kind code)} of its columns (dataframeToNumpy).
    nb::tuple queryWithWireColumns(const std::string& cypher, nb::handle progress = nb::none());
    // Starts a query whose result is read as Arrow batches (PyResultStream); reads up to its first
    // batch. Fails as query does, a rejected query raising its status text. With wholeResult the
    // batches form one result (ResultStreamReader::Reading::WholeResult): the constants rule and
    // max_result_bytes hold across them.
    std::unique_ptr<net::proto::ResultStreamReader> startResultStream(const std::string& cypher, bool wholeResult);
    // The next batch of `reader` into `out`; false after the last. A query that the server rejected
    // throws KorvelException "<STATUS_NAME>: <server text>" where its ERROR packet comes.
    bool nextStreamBatch(net::proto::ResultStreamReader& reader, ArrowArray* out);
    // Abandons `reader`'s query unless it has ended (see ResultStreamReader::abandon). Refused while
    // another thread reads the stream: closing the connection under a read.
    bool abandonResultStream(net::proto::ResultStreamReader& reader);
    // Lends the transport client and its memory to a partitioned read, whose threads use them: until
    // endLoan the client counts as running a query, so every call that uses the connection is
    // refused. Refused itself, with "<operation> called while a query of this client is running",
    // while one runs.
    net::proto::ReadConnection lend(const char* operation);
    void endLoan();
    // Whether a call that uses the connection runs now (on another thread, or below a signal handler).
    bool isQueryRunning() const;
    // Whether a query of this client is open (a stream not read to its end).
    bool hasOpenQuery() const;

private:
    // Runs query; with `wireColumns`, also fills it.
    nb::dict runQuery(const std::string& cypher, nb::dict* wireColumns, nb::handle progress);
    // The batch observer of KorvelClient::query that calls `progress` (none for None).
    std::function<void(size_t)> progressReporter(nb::handle progress) const;

    // The members' order is the construction order; destruction runs in reverse.
    std::unique_ptr<db::LocalMemory> _memory;
    std::unique_ptr<net::proto::KorvelClient> _client;
    // While a call uses the connection, the fork generation of its process plus one (0: none).
    // Another thread, or a Python signal handler run inside the waits, must not start a second
    // query, which would free the running one's embeddings, nor replace or close the connection
    // under it. A fork() child has no copy of the thread that made a mark of an earlier
    // generation, so there it counts as none.
    std::atomic<uint64_t> _runningIn{0};
};

}  // namespace pybindings

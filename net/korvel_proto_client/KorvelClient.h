// Transport client: one TCP connection to a KorvelDB server, the query settings and the reading
// of a chunked response packet by packet.
#pragma once

#include "net/korvel_proto_client/Connection.h"
#include "net/korvel_proto_client/QueryOutcome.h"
#include "net/korvel_proto_client/ReconnectReason.h"
#include "net/korvel_proto_client/RequestHeaders.h"
#include "net/korvel_proto_client/ResultBatch.h"
#include "net/korvel_proto_client/ResponseDecoder.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_client/WaitControl.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace db {
class Dataframe;
class LocalMemory;
}

namespace db::arrow {
struct PackedColumn;
}

namespace net::proto {

class AssembledResult;
class KorvelClientTestPeer;

// Drives a Connection (socket and waits) and, for the query in flight, a ResponseDecoder (everything
// of the protocol): it hands the decoder the bytes the connection receives. Owns the packet input
// buffer and the embedding buffer that every query reuses; holds the LocalMemory only by pointer. Not copyable (it owns a descriptor).
// Every failure is a KorvelException: KorvelConnectionException when the connection fails
// (QueryTimeoutException past a time limit), QueryCancelledException after requestCancel,
// ProtocolException for a response that cannot be read, InvalidSettingException for a refused
// setting (FatalException for broken invariants). A failed query closes the connection (see sendQuery).
//
// No wait is unbounded: every blocking system call returns at least every WaitControl::tick, and
// then (and on EINTR, and every tick while data flows) the cancel request, the time limit and the
// interrupt check are looked at. One thread runs the client's operations; the settings, the
// connection state getters and requestCancel may be called from any thread meanwhile.
//
// A connection made before fork() belongs to the parent: in the child the next query closes the
// child's copy of the descriptor (never shutting the socket down) and connects anew.
class KorvelClient {
public:
    using Duration = std::chrono::nanoseconds;

    // Does not connect; allocates the input buffer with inBufCapacity bytes. Checks host and port
    // as their setters do.
    KorvelClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                 size_t inBufCapacity);
    ~KorvelClient();
    KorvelClient(const KorvelClient&) = delete;
    KorvelClient& operator=(const KorvelClient&) = delete;

    // Settings: stores that take effect at the next connect (address, port, connect timeout) or
    // request. An address with a control character or a port that is not a decimal number from 1
    // to 65535 throws InvalidSettingException naming the value, and the setting stays as it was.
    void setRemoteAddress(const std::string& host);
    void setRemotePort(const std::string& port);
    void setGraphName(const std::string& graphName);
    void setChangeID(uint64_t changeID);
    void clearChangeID();
    void setCommitHash(uint64_t commitHash);
    void clearCommitHash();
    // Whether and how the next connections speak TLS (TlsSettings), from the next connect on. A file
    // name with a NUL byte or a server name with a control character throws InvalidSettingException
    // naming the setting, and the settings stay as they were.
    void setTls(const TlsSettings& tls);
    TlsSettings tls() const;
    // The credentials of every request from the next one on (RequestHeaders.h): Basic with a user
    // and password, or Bearer with a token; each replaces the other, clear removes them. A refused
    // one throws InvalidSettingException whose text shows no credential, and the setting stays.
    void setBasicAuth(const std::string& user, const std::string& password);
    void setBearerToken(const std::string& token);
    void clearAuthorization();
    // "Basic", "Bearer" or "" for none: which credentials are set, never their value.
    std::string authorizationScheme() const;
    // Header fields sent with every request from the next one on, in this order; checked as a
    // whole (checkHeaderFields), a refused one keeping the earlier headers.
    void setHeaders(HeaderFields headers);
    HeaderFields headers() const;
    // Bounds name resolution plus connect; none means no limit.
    void setConnectTimeout(std::optional<Duration> limit);
    // Bounds one query from its first byte sent to its last chunk; none means no limit.
    void setQueryTimeout(std::optional<Duration> limit);
    // Runs on the waiting thread at least every WaitControl::tick while the client waits or reads,
    // and whenever a system call was interrupted by a signal (EINTR). An exception it throws ends
    // the operation as any other failure of it does. An empty function runs nothing.
    void setInterruptCheck(std::function<void()> check);
    // The most memory one result may be built into (ResultMemoryLimit), from the next query on;
    // nullopt: no limit (the default). Crossing it fails the query with ResultTooLargeException,
    // like any other failure of a query (the connection is closed, the next query reconnects).
    // A streamed result is bounded batch by batch.
    void setMaxResultBytes(std::optional<size_t> bytes);
    std::optional<size_t> maxResultBytes() const;
    // Makes the running query (or the open one, at its next read) or connect throw
    // QueryCancelledException "Query cancelled" within a tick; nothing happens when neither runs.
    // Safe from any thread and from a signal handler.
    void requestCancel() noexcept;

    std::string remoteAddress() const;
    std::string remotePort() const;
    std::string graphName() const;
    // All 64 bits set means none: the newest state.
    uint64_t changeID() const;
    uint64_t commitHash() const;
    std::optional<Duration> connectTimeout() const;
    std::optional<Duration> queryTimeout() const;

    bool isConnected() const;
    // True after a failed query closed the connection: the next query connects again first.
    bool reconnectsAtNextQuery() const;
    // How many times queries have opened a new connection in place of the one they had (an
    // attempt counts, whether or not the connect succeeded), and the reason of the latest.
    struct Reconnects {
        uint64_t count;
        ReconnectReason lastReason;
    };
    Reconnects reconnects() const;
    // Closes any open connection, then connects to the first resolved address that accepts. A
    // failure (requestCancel included) leaves the client without a connection, and a pending
    // reconnect still pending.
    void connect();
    // Resets the receive state and closes the connection if one is open; never fails. The next
    // query does not reconnect: it needs a connect first.
    void disconnect();
    // Closes the connection as after a failed query, whose response may be partly unread: if one
    // was open, the next query connects again before it sends, for `reason`. Never fails.
    void abandonConnection(ReconnectReason reason = ReconnectReason::FailedQuery);

    // Runs one query: sends it, reads the response to its last chunk and hands every finished batch
    // to callback (at BATCH_END, or at END when no batch came before). The dataframe and its
    // columns are valid only during the call, and the callback may take their values (the batch
    // is cleared after it); embedding values stay valid until the next query. The columns return
    // to the pools of the LocalMemory when sendQuery returns or throws.
    // An ERROR packet is no failure: the result carries its status and text, and the connection
    // stays usable (unless the response head said "Connection: close": then it is closed after the
    // response, and the next query reconnects). Before sending on a connection that the server
    // has closed meanwhile, or on which bytes wait that no request asked for (seen without waiting),
// the query reconnects; a server that sends bytes on a new connection before the request throws
// ProtocolException "The server sent bytes before the request on a new connection". Bytes that
// follow a response's last chunk close the connection after it (the next query reconnects). Any exception (refused response, framing or decoding error, one thrown by the
    // callback) abandons the connection first, because the rest of the response is unread, and the
    // next query reconnects; only a request text refused before sending leaves the connection as it
    // was. After abandonConnection the query connects again first (failing as connect does).
    QueryOutcome sendQuery(const std::string& query, const std::function<void(db::Dataframe*)>& callback);
    // Runs one query with sendQuery and gathers its batches into one result (AssembledResult::
    // takeBatch), which also takes the float blocks its embedding values view: the client never
    // writes them again. Fails as sendQuery does, and as takeBatch does when a batch is refused.
    // `onBatch` (if any) is called after each batch is taken with the result's rows so far; an
    // exception it throws ends the query as the callback's of sendQuery does.
    std::unique_ptr<AssembledResult> query(const std::string& cypher,
                                           const std::function<void(size_t rows)>& onBatch = {});

    // The same query, batch by batch: startQuery sends the query and reads the response head, then
    // each nextBatch reads on to the next batch. While a query is open the client runs no other:
    // startQuery and sendQuery throw KorvelException "A query of this client is still open: read
    // it to its end or abandon it first". Failures are those of sendQuery and, like them, abandon the
    // connection (the next query reconnects) and close the query. With `packTargets`, the columns
    // that can be packed are decoded into them instead of their columns
    // (KorvelProtoDecoder::packColumns); they must stay alive while the query is open. Returns the
    // query's id, which nextBatch checks.
    uint64_t startQuery(const std::string& query, std::vector<db::arrow::PackedColumn>* packTargets = nullptr);
    // The next batch of the open query `queryId`, valid until the next call on this client; nullopt
    // once the response has ended (the query is then closed and lastOutcome() tells its outcome).
    // When `queryId` is not the open query (it ended, was abandoned, or its connection was closed)
    // it throws KorvelException "The query's result is no longer open on this client".
    std::optional<ResultBatch> nextBatch(uint64_t queryId);
    // Abandons the open query `queryId` before its end: the rest of the response is unread, so the
    // connection is abandoned (abandonConnection: the next query reconnects, for `reason`). Nothing
    // happens when it is not open. disconnect() and connect() close an open query too.
    void abandonQuery(uint64_t queryId, ReconnectReason reason = ReconnectReason::ResultAbandoned);
    bool hasOpenQuery() const;
    bool isQueryOpen(uint64_t queryId) const { return hasOpenQuery() && queryId == _openQueryId; }
    // The account of the open query's result (ResultMemoryLimit), for what its reader builds.
    ResultMemoryLimit& resultMemory() { return _resultMemory; }
    // The outcome of the last query that ran to its end.
    const QueryOutcome& lastOutcome() const { return _lastOutcome; }
    // The bytes of the open (or else the last started) query's response received so far: its HTTP head,
    // chunk framing and packets, as the decoder got them (after TLS's decryption). Bytes read
    // ahead past a batch's end count once they are received.
    uint64_t responseBytes() const { return _responseBytes.load(std::memory_order_relaxed); }
    // The batches of the open (or else the last) query's response handed out so far, but for the
    // one that END hands out without data for a result without BATCH_END.
    uint64_t responseBatches() const { return _responseBatches.load(std::memory_order_relaxed); }

private:
    friend class KorvelClientTestPeer;

    // Sends the HTTP request of one query (head, then the query text as body). Refuses a graph
    // name that would change the request's structure before sending anything.
    void sendRequest(const std::string& query);
    // A connection that can carry the next request: a new one when the last query failed, when the
    // server closed the idle one, or when bytes that no request asked for wait on it.
    void prepareConnection();
    // Connects within the connect timeout; cancellable inside a query.
    void openConnection();
    // Closes a connection inherited through fork(): only this process's copy of the descriptor.
    void dropInheritedConnection();
    // Why the next query will open a new connection (None: it may use the one it has): the
    // pending reason, else what the idle connection shows.
    ReconnectReason reasonToReconnect() const;
    // The next query must connect again first, for `reason` (the first reason given stands).
    void markReconnect(ReconnectReason reason);
    // The query is over: its decoder, time limit and cancellability end.
    void endQuery();
    // Reads the open response up to its next event other than Head.
    std::optional<ResultBatch> recvBatch();
    // Polls the response until an event other than NeedBytes, receiving what it needs.
    ResponseDecoder::Event nextEvent();
    // The response has ended: keeps its outcome and closes a connection that may not carry another.
    void finishResponse();

    // Under the settings lock.
    std::string buildRequestHead(size_t bodyLength) const;
    // The 32-bit limits of the request's lengths (broken invariants, not bad input).
    void checkRequestLengths(const std::string& query) const;
    void checkRequestTexts() const;
    // Ends an open query and closes the socket, dropping unread input.
    void closeConnection();

    // Guards the settings: other threads may change them while a query runs.
    mutable std::mutex _settingsMutex;
    std::string _host;
    std::string _port;
    std::string _graphName;
    uint64_t _commitHash;
    uint64_t _changeID;
    std::optional<Duration> _connectTimeout;
    std::optional<Duration> _queryTimeout;
    std::optional<size_t> _maxResultBytes;
    TlsSettings _tls;
    // The Authorization header's value; empty for none.
    std::string _authorization;
    HeaderFields _headers;
    Connection _connection;
    std::atomic<bool> _reconnectAtNextQuery;
    std::atomic<ReconnectReason> _pendingReconnect{ReconnectReason::None};
    std::atomic<uint64_t> _reconnectCount{0};
    std::atomic<ReconnectReason> _lastReconnect{ReconnectReason::None};
    std::atomic<uint64_t> _responseBytes{0};
    std::atomic<uint64_t> _responseBatches{0};
    db::LocalMemory* _mem;
    KorvelProtoInBuf _inBuf;
    EmbeddingBuffer _embeddingBuffer;
    // The open query's response, and its id (ids count up, so an ended query's id never returns).
    std::unique_ptr<ResponseDecoder> _response;
    uint64_t _openQueryId = 0;
    // The account of the open query's result.
    ResultMemoryLimit _resultMemory;
    QueryOutcome _lastOutcome;
};

}  // namespace net::proto

// The life of one query: the request sent, the response decoder fed with what the connection
// receives, the batches handed over one at a time (to a callback, to a caller that pulls them, or
// gathered into one result), and what the connection may carry afterwards.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"

#include <mutex>
#include <utility>

namespace net::proto {

namespace {

struct ReceiveTexts {
    const char* closed;
    const char* failed;
};

// What a cut or a failed read is reported as, by the part of the response it met.
ReceiveTexts receiveTexts(ResponseDecoder::Phase phase) {
    switch (phase) {
        case ResponseDecoder::Phase::Head:
            return {"Connection closed during HTTP read", "Failed to read HTTP response: "};
        case ResponseDecoder::Phase::Packet:
            return {"Connection closed mid-chunk", "readv failed: "};
        default:
            return {"Connection closed mid-response", "Failed to read response body: "};
    }
}

}  // namespace

QueryOutcome KorvelClient::sendQuery(const std::string& query, const std::function<void(db::Dataframe*)>& callback) {
    const uint64_t queryId = startQuery(query);
    while (const std::optional<ResultBatch> batch = nextBatch(queryId)) {
        try {
            callback(batch->columns);
        } catch (...) {
            abandonQuery(queryId, ReconnectReason::FailedQuery);
            throw;
        }
    }
    return _lastOutcome;
}

void KorvelClient::prepareConnection() {
    // A request is sent once: on a connection the server has closed it would be lost, and it
    // cannot be sent again once any of its bytes have left. Bytes already waiting would be taken
    // for its response. A client that was never connected (or was disconnected) is not connected
    // here: its request fails to send.
    const ReconnectReason reason = reasonToReconnect();
    if (reason == ReconnectReason::None) {
        return;
    }
    _lastReconnect = reason;
    ++_reconnectCount;
    _inBuf.clear();
    _connection.close();
    openConnection();
    // A new connection that the server closed or failed at once fails the request in the words
    // of what the read finds; bytes before the request would be taken for its response.
    if (_connection.idleState() == Connection::IdleState::UnaskedBytes) {
        throw ProtocolException("The server sent bytes before the request on a new connection");
    }
}

ReconnectReason KorvelClient::reasonToReconnect() const {
    if (_reconnectAtNextQuery) {
        return _pendingReconnect;
    }
    if (!isConnected()) {
        return ReconnectReason::None;
    }
    switch (_connection.idleState()) {
        case Connection::IdleState::Closed:
            return ReconnectReason::ServerClosedIdle;
        case Connection::IdleState::UnaskedBytes:
            return ReconnectReason::UnaskedBytes;
        default:
            return ReconnectReason::None;
    }
}

uint64_t KorvelClient::startQuery(const std::string& query, std::vector<db::arrow::PackedColumn>* packTargets) {
    _responseBytes = 0;
    _responseBatches = 0;
    checkRequestLengths(query);
    dropInheritedConnection();
    if (_response) {
        throw KorvelException("A query of this client is still open: read it to its end or abandon it first");
    }
    // A refused request text sends nothing, so the connection stays as it is.
    checkRequestTexts();
    WaitControl& wait = _connection.wait();
    wait.beginCancellable();
    try {
        prepareConnection();
        wait.startDeadline(queryTimeout(), "Query");
        sendRequest(query);
        _embeddingBuffer.clear();
        _resultMemory.start(maxResultBytes());
        _response = std::make_unique<ResponseDecoder>(_mem, &_inBuf, &_embeddingBuffer, packTargets, &_resultMemory);
        while (nextEvent() != ResponseDecoder::Event::Head) {
        }
    } catch (...) {
        // Part of the request may be sent or part of the response unread: the next query on this
        // stream would read the leftovers as its own response.
        abandonConnection();
        throw;
    }
    return ++_openQueryId;
}

std::optional<ResultBatch> KorvelClient::nextBatch(uint64_t queryId) {
    dropInheritedConnection();
    if (!isQueryOpen(queryId)) {
        throw KorvelException("The query's result is no longer open on this client");
    }
    try {
        // A cancel request or time limit that came while the caller held the batch counts now.
        _connection.wait().check();
        return recvBatch();
    } catch (...) {
        abandonConnection();
        throw;
    }
}

void KorvelClient::abandonQuery(uint64_t queryId, ReconnectReason reason) {
    if (isQueryOpen(queryId)) {
        abandonConnection(reason);
    }
}

bool KorvelClient::hasOpenQuery() const { return _response != nullptr; }

void KorvelClient::setMaxResultBytes(std::optional<size_t> bytes) {
    const std::lock_guard lock(_settingsMutex);
    _maxResultBytes = bytes;
}

std::optional<size_t> KorvelClient::maxResultBytes() const {
    const std::lock_guard lock(_settingsMutex);
    return _maxResultBytes;
}

std::unique_ptr<AssembledResult> KorvelClient::query(const std::string& cypher,
                                                   const std::function<void(size_t rows)>& onBatch) {
    auto result = std::make_unique<AssembledResult>(_mem, &_resultMemory);
    QueryOutcome outcome;
    try {
        outcome = sendQuery(cypher, [&result, &onBatch](db::Dataframe* batch) {
            result->takeBatch(batch);
            if (onBatch) {
                onBatch(result->dataframe()->getLogicalRowCount());
            }
        });
    } catch (const QueryCancelledException&) {
        throw;
    } catch (const QueryTimeoutException&) {
        throw;
    } catch (const KorvelException&) {
        // A table cannot hold a ragged batch, so the Arrow calls fail there; a later fault of the
        // same response gives query the same failure, the first one in the bytes.
        result->throwIfRagged();
        throw;
    }
    result->finish(std::move(outcome), _embeddingBuffer.takeBlocks());
    return result;
}

ResponseDecoder::Event KorvelClient::nextEvent() {
    for (;;) {
        const ResponseDecoder::Event event = _response->poll();
        if (event != ResponseDecoder::Event::NeedBytes) {
            return event;
        }
        const ReceiveTexts texts = receiveTexts(_response->phase());
        const size_t received = _connection.receive(_response->receiveBuffers(), texts.closed, texts.failed);
        _responseBytes.fetch_add(received, std::memory_order_relaxed);
        _response->received(received);
    }
}

std::optional<ResultBatch> KorvelClient::recvBatch() {
    if (nextEvent() == ResponseDecoder::Event::Batch) {
        const ResultBatch batch = _response->batch();
        if (batch.hasData || !batch.atEnd) {
            _responseBatches.fetch_add(1, std::memory_order_relaxed);
        }
        return batch;
    }
    finishResponse();
    return std::nullopt;
}

void KorvelClient::finishResponse() {
    _lastOutcome = _response->outcome();
    const bool closeAfterResponse = _response->closeAfterResponse();
    const bool keepConnection = !closeAfterResponse && _response->bytesBeyondEnd() == 0;
    endQuery();
    if (!keepConnection) {
        _inBuf.clear();
        _connection.close();
        markReconnect(closeAfterResponse ? ReconnectReason::ServerAskedToClose : ReconnectReason::BytesAfterResponse);
    }
}

}  // namespace net::proto

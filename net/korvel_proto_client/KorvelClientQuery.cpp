// The query packet loop: sends a query, reads its response packet by packet and hands the decoded
// batches over one at a time, to a callback or to a caller that pulls them, or gathers them into
// one result.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_client/ResultReader.h"

#include <mutex>
#include <utility>

namespace net::proto {

QueryResult KorvelClient::sendQuery(const std::string& query, const std::function<void(db::Dataframe*)>& callback) {
    const uint64_t queryId = startQuery(query);
    while (const std::optional<ResultBatch> batch = nextBatch(queryId)) {
        try {
            callback(batch->columns);
        } catch (...) {
            abandonQuery(queryId);
            throw;
        }
    }
    return _lastResult;
}

uint64_t KorvelClient::startQuery(const std::string& query, std::vector<db::arrow::PackedColumn>* packTargets) {
    checkRequestLengths(query);
    dropInheritedConnection();
    if (_openResult) {
        throw KorvelException("A query of this client is still open: read it to its end or abandon it first");
    }
    // A refused request text sends nothing, so the connection stays as it is.
    checkRequestTexts();
    _wait.beginCancellable();
    try {
        // A request is sent once: on a connection the server has closed it would be lost, and it
        // cannot be sent again once any of its bytes have left.
        if (_reconnectAtNextQuery || (isConnected() && peerHasClosed())) {
            closeSocket();
            openConnection();
        }
        _wait.startDeadline(queryTimeout(), "Query");
        sendRequest(query);
        recvHttpResponseHeaders();
        _embeddingBuffer.clear();
        _resultMemory.start(maxResultBytes());
        _openResult = std::make_unique<ResultReader>(_mem, &_inBuf, &_embeddingBuffer, packTargets, &_resultMemory);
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
        _wait.check();
        return recvBatch();
    } catch (...) {
        abandonConnection();
        throw;
    }
}

void KorvelClient::abandonQuery(uint64_t queryId) {
    if (isQueryOpen(queryId)) {
        abandonConnection();
    }
}

bool KorvelClient::hasOpenQuery() const { return _openResult != nullptr; }

void KorvelClient::setMaxResultBytes(std::optional<size_t> bytes) {
    const std::lock_guard lock(_settingsMutex);
    _maxResultBytes = bytes;
}

std::optional<size_t> KorvelClient::maxResultBytes() const {
    const std::lock_guard lock(_settingsMutex);
    return _maxResultBytes;
}

std::unique_ptr<AssembledResult> KorvelClient::query(const std::string& cypher) {
    auto result = std::make_unique<AssembledResult>(_mem, &_resultMemory);
    QueryResult outcome = sendQuery(cypher, [&result](db::Dataframe* batch) { result->takeBatch(batch); });
    result->finish(std::move(outcome), _embeddingBuffer.takeBlocks());
    return result;
}

std::optional<ResultBatch> KorvelClient::recvBatch() {
    _openResult->finishBatch();
    for (;;) {
        const size_t chunkSize = recvChunkSizeLine();
        if (chunkSize == 0) {
            recvCrlf();
            _lastResult = _openResult->takeResult();
            endQuery();
            if (_closeAfterResponse) {
                closeSocket();
                _reconnectAtNextQuery = true;
            }
            return std::nullopt;
        }
        ProtoHeader header{MessageTypes::SCHEMA, 0};
        recvChunkBody(chunkSize, &header, _openResult.get());
        recvCrlf();
        if (_openResult->handlePacket(header)) {
            return _openResult->batch();
        }
    }
}

}  // namespace net::proto

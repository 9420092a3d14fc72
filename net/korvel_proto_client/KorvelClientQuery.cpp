// The query packet loop: sends a query, reads its response packet by packet, decodes the batches
// and hands them to the caller, or gathers them into one result.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/AssembledResult.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "storage/dataframe/ColumnsReleaseGuard.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace net::proto {

namespace {

using BatchCallback = std::function<void(db::Dataframe*)>;

constexpr size_t endPayloadSize = sizeof(float);

// The objects of one result, alive from the accepted response head until sendQuery returns or
// throws, and what the packets seen so far have decided.
class ResultReader final : public PayloadPlacement {
public:
    ResultReader(db::LocalMemory* mem, KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer,
                 const BatchCallback& callback)
        : _inBuf(inBuf),
          _callback(callback),
          _releaseColumns(&_df, mem),
          _decoder(mem, &_dfManager, inBuf, embeddingBuffer) {}

    // A DATA packet that continues a run of fixed-width values has them received straight into
    // their column; every other packet, a broken one included, arrives whole in the input buffer and
    // meets handlePacket's checks as it is.
    std::span<char> leadingPayloadTarget(const ProtoHeader& header, size_t payloadBytes) override {
        if (_ended || header.type != MessageTypes::DATA || header.dataLen != payloadBytes) {
            return {};
        }
        const std::span<char> target = _decoder.takeLeadingValues(&_df, _schemas, payloadBytes);
        _placedBytes = target.size();
        return target;
    }

    // Acts on one received packet, whose payload is in the input buffer (after the bytes that
    // leadingPayloadTarget placed, if any).
    void handlePacket(const ProtoHeader& header) {
        const size_t placed = std::exchange(_placedBytes, 0);
        if (_ended) {
            throw ProtocolException("Unexpected proto packet after END/ERROR");
        }
        if (header.dataLen != placed + _inBuf->size()) {
            throw ProtocolException("Proto header dataLen does not match chunk payload size");
        }
        switch (header.type) {
            case MessageTypes::SCHEMA:
                _decoder.decodeIncomingChunkHeader(&_df, _schemas);
                return;
            case MessageTypes::DATA:
                _decoder.decodeIncomingChunk(&_df, _schemas);
                return;
            case MessageTypes::BATCH_END:
                endBatch();
                return;
            case MessageTypes::END:
                end();
                return;
            case MessageTypes::ERROR:
                error();
                return;
            case MessageTypes::PROTOCOL_ERROR:
                throw ProtocolException("Protocol error from server: " + std::string(payload()));
        }
        throw ProtocolException("Invalid message type received");
    }

    QueryResult takeResult() { return std::move(_result); }

private:
    std::string_view payload() const { return {_inBuf->readPtr(), _inBuf->remaining()}; }

    void endBatch() {
        _decoder.checkBatchComplete(_schemas);
        _callback(&_df);
        _df.clear();
        for (KorvelProtoDecoder::DecodedColumnSchema& schema : _schemas) {
            schema.state.resetForBatch();
        }
        _decoder.reset();
        _batchDelivered = true;
    }

    void end() {
        // Rows decoded after the last BATCH_END are not handed over.
        if (!_batchDelivered) {
            _decoder.checkBatchComplete(_schemas);
            _callback(&_df);
        }
        if (_inBuf->size() != endPayloadSize) {
            throw ProtocolException("Invalid END packet payload size");
        }
        // A little-endian IEEE 754 single, the host's float.
        std::memcpy(&_result.time, _inBuf->readPtr(), endPayloadSize);
        _ended = true;
    }

    void error() {
        if (_inBuf->size() == 0) {
            throw ProtocolException("Invalid ERROR packet payload size");
        }
        const std::string_view bytes = payload();
        _result.status = static_cast<uint8_t>(bytes[0]);
        _result.errorMessage.assign(bytes.substr(1));
        _ended = true;
    }

    KorvelProtoInBuf* _inBuf;
    const BatchCallback& _callback;
    db::DataframeManager _dfManager;
    QueryResult _result;
    db::Dataframe _df;
    // The batch columns return to the pools when the query ends, however it ends.
    db::ColumnsReleaseGuard _releaseColumns;
    // Must not be resized after the schema: the dataframe's column names are views of its strings.
    std::vector<KorvelProtoDecoder::DecodedColumnSchema> _schemas;
    KorvelProtoDecoder _decoder;
    // Bytes of the current packet's payload received straight into a column.
    size_t _placedBytes = 0;
    bool _batchDelivered = false;
    bool _ended = false;
};

}  // namespace

QueryResult KorvelClient::sendQuery(const std::string& query, const BatchCallback& callback) {
    checkRequestLengths(query);
    // A refused request text sends nothing, so the connection stays as it is.
    checkRequestTexts();
    if (_reconnectAtNextQuery) {
        connect();
    }
    try {
        sendRequest(query);
        recvHttpResponseHeaders();
        return receiveResult(callback);
    } catch (...) {
        // Part of the request may be sent or part of the response unread: the next query on this
        // stream would read the leftovers as its own response.
        abandonConnection();
        throw;
    }
}

std::unique_ptr<AssembledResult> KorvelClient::query(const std::string& cypher) {
    auto result = std::make_unique<AssembledResult>(_mem);
    QueryResult outcome = sendQuery(cypher, [&result](db::Dataframe* batch) { result->takeBatch(batch); });
    result->finish(std::move(outcome), _embeddingBuffer.takeBlocks());
    return result;
}

QueryResult KorvelClient::receiveResult(const BatchCallback& callback) {
    _embeddingBuffer.clear();
    ResultReader reader(_mem, &_inBuf, &_embeddingBuffer, callback);
    for (;;) {
        const size_t chunkSize = recvChunkSizeLine();
        if (chunkSize == 0) {
            recvCrlf();
            return reader.takeResult();
        }
        ProtoHeader header{MessageTypes::SCHEMA, 0};
        recvChunkBody(chunkSize, &header, &reader);
        recvCrlf();
        reader.handlePacket(header);
    }
}

}  // namespace net::proto

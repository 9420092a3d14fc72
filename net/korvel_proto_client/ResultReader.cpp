// The packets of one result: decoding, batch hand-over and the END and ERROR packets.
#include "net/korvel_proto_client/ResultReader.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_common/BatchChecks.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"

#include <cstring>
#include <string>
#include <utility>

namespace net::proto {

namespace {
constexpr size_t endPayloadSize = sizeof(float);
}

ResultReader::ResultReader(db::LocalMemory* mem, KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer,
                           std::vector<db::arrow::PackedColumn>* packTargets, ResultMemoryLimit* limit)
    : _inBuf(inBuf),
      _limit(limit),
      _packTargets(packTargets),
      _releaseColumns(&_df, mem),
      _decoder(mem, &_dfManager, inBuf, embeddingBuffer) {
    _decoder.packColumns(packTargets);
}

// The size of the returned span is kept in _placedBytes, so the next handlePacket must be for this
// same packet: it adds those bytes to what the input buffer holds.
std::span<char> ResultReader::leadingPayloadTarget(const ProtoHeader& header, size_t payloadBytes) {
    if (_ended || header.type != MessageTypes::DATA || header.dataLen != payloadBytes) {
        return {};
    }
    const std::span<char> target = _decoder.takeLeadingValues(&_df, _schemas, payloadBytes);
    _placedBytes = target.size();
    return target;
}

bool ResultReader::handlePacket(const ProtoHeader& header) {
    // Taken and zeroed before any check can throw, so the count applies to one packet only.
    const size_t placed = std::exchange(_placedBytes, 0);
    if (_ended) {
        throw ProtocolException("Unexpected proto packet after END/ERROR");
    }
    // With 1000 payload bytes of which 800 went straight into a column, the input buffer must hold
    // exactly 200.
    if (header.dataLen != placed + _inBuf->size()) {
        throw ProtocolException("Proto header dataLen does not match chunk payload size");
    }
    switch (header.type) {
        case MessageTypes::SCHEMA:
            // The first batch fixes a result's columns, also when it has none.
            if (_batchesDelivered > 0) {
                throw ProtocolException("Unexpected SCHEMA packet after a batch of the result");
            }
            _decoder.decodeIncomingChunkHeader(&_df, _schemas);
            return false;
        case MessageTypes::DATA:
            _decoder.decodeIncomingChunk(&_df, _schemas);
            // Counted after decoding, so that the column capacities include this packet's growth;
            // dataLen also covers the bytes that bypassed the input buffer.
            _limit->addReceived(header.dataLen, _df);
            return false;
        case MessageTypes::BATCH_END:
            return endBatch();
        case MessageTypes::END:
            return end();
        case MessageTypes::ERROR:
            error();
            return false;
        case MessageTypes::PROTOCOL_ERROR:
            throw ProtocolException("Protocol error from server: " + std::string(payload()));
    }
    throw ProtocolException("Invalid message type received");
}

// Points at the reader's own dataframe, so the columns are valid only until finishBatch clears
// them. Ask for it before finishBatch, which also resets _endPending.
ResultBatch ResultReader::batch() { return {&_df, _decoder.context().dataReceived, _endPending}; }

void ResultReader::finishBatch() {
    if (!std::exchange(_batchOut, false)) {
        return;
    }
    _limit->dropBatch();
    if (std::exchange(_endPending, false)) {
        // No batch follows END; its payload is read only now, as it was before the batch was handed out.
        readEnd();
        return;
    }
    // The columns are emptied but _schemas keeps its elements, so the next batch can arrive as
    // DATA without another SCHEMA packet.
    _df.clear();
    for (KorvelProtoDecoder::DecodedColumnSchema& schema : _schemas) {
        schema.state.resetForBatch();
    }
    _decoder.reset();
}

std::string_view ResultReader::payload() const { return {_inBuf->readPtr(), _inBuf->remaining()}; }

void ResultReader::checkBatch() {
    // Both checks run before the count goes up, so _batchesDelivered is the zero-based index of
    // the batch being checked, and a batch that fails is not counted.
    _decoder.checkBatchComplete(_schemas);
    checkBatchTexts(_df, _packTargets, _batchesDelivered, !_decoder.context().nonAsciiText);
    ++_batchesDelivered;
}

bool ResultReader::endBatch() {
    checkBatch();
    _batchOut = true;
    return true;
}

// A result without BATCH_END gets its single batch here, even an empty one. After BATCH_END,
// BATCH_END, END the count is 2, so END only closes the result.
bool ResultReader::end() {
    // Rows decoded after the last BATCH_END are not handed over.
    if (_batchesDelivered > 0) {
        readEnd();
        return false;
    }
    checkBatch();
    _batchOut = true;
    // The END payload is not examined yet: a wrong size is reported by finishBatch, after the
    // batch was used.
    _endPending = true;
    return true;
}

void ResultReader::readEnd() {
    if (_inBuf->size() != endPayloadSize) {
        throw ProtocolException("Invalid END packet payload size");
    }
    // A little-endian IEEE 754 single, the host's float.
    std::memcpy(&_outcome.time, _inBuf->readPtr(), endPayloadSize);
    _ended = true;
}

void ResultReader::error() {
    if (_inBuf->size() == 0) {
        throw ProtocolException("Invalid ERROR packet payload size");
    }
    // The first byte is the status and the rest the message: the bytes 5, 'b', 'a', 'd' give
    // status 5 and "bad". A payload of one byte gives an empty message.
    const std::string_view bytes = payload();
    _outcome.status = static_cast<uint8_t>(bytes[0]);
    _outcome.errorMessage.assign(bytes.substr(1));
    _ended = true;
}

}  // namespace net::proto

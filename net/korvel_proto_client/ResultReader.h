// net::proto::ResultReader: the per-query objects of one result and what its packets decided.
#pragma once

#include "net/korvel_proto_client/QueryOutcome.h"
#include "net/korvel_proto_client/ResultBatch.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "storage/dataframe/ColumnsReleaseGuard.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

#include <vector>

namespace db::arrow {
struct PackedColumn;
}

namespace net::proto {

class EmbeddingBuffer;
class KorvelProtoInBuf;
class ResultMemoryLimit;

// Alive from the accepted response head until the result ends or is abandoned; the batch columns
// return to the pools of the LocalMemory when it is destroyed, however the query ends. Packets are
// given to it one by one (handlePacket); a packet that completes a batch makes it hand the batch
// out, and the batch stays as it is until finishBatch. Failures are KorvelExceptions with the texts
// of the packet loop; after one the query must be abandoned.
class ResultReader {
public:
    // With `packTargets`, the columns that can be packed are decoded into them
    // (KorvelProtoDecoder::packColumns). Every DATA packet and its batch are counted in `limit`
    // (ResultTooLargeException when they cross it); a batch stops counting when finishBatch
    // makes room for the next.
    ResultReader(db::LocalMemory* mem, KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer,
                 std::vector<db::arrow::PackedColumn>* packTargets, ResultMemoryLimit* limit);

    // Asked once a large packet's header has arrived, before any of its payload: where its first
    // bytes (at most payloadBytes) may be received instead of the input buffer, which receives the
    // rest. A DATA packet that continues a run of fixed-width values has them received straight
    // into their column; every other packet, a broken one included, gets an empty span: it arrives
    // whole in the input buffer and meets handlePacket's checks as it is.
    std::span<char> leadingPayloadTarget(const ProtoHeader& header, size_t payloadBytes);

    // Acts on one received packet, whose payload is in the input buffer (after the bytes that
    // leadingPayloadTarget placed, if any). True when it completed a batch: batch() then holds it.
    bool handlePacket(const ProtoHeader& header);
    ResultBatch batch();
    // Makes room for the next batch after one was handed out, and completes the END packet that
    // handed it out, whose payload is still in the input buffer. Nothing to do otherwise.
    void finishBatch();

    QueryOutcome takeOutcome() { return std::move(_outcome); }

private:
    std::string_view payload() const;
    // The checks of a batch about to be handed out (complete, texts well-formed).
    void checkBatch();
    bool endBatch();
    bool end();
    void readEnd();
    void error();

    KorvelProtoInBuf* _inBuf;
    ResultMemoryLimit* _limit;
    std::vector<db::arrow::PackedColumn>* _packTargets;
    db::DataframeManager _dfManager;
    QueryOutcome _outcome;
    db::Dataframe _df;
    db::ColumnsReleaseGuard _releaseColumns;
    // Must not be resized after the schema: the dataframe's column names are views of its strings.
    std::vector<KorvelProtoDecoder::DecodedColumnSchema> _schemas;
    KorvelProtoDecoder _decoder;
    // Bytes of the current packet's payload received straight into a column.
    size_t _placedBytes = 0;
    size_t _batchesDelivered = 0;
    // A batch handed out and not finished yet, and whether END handed it out.
    bool _batchOut = false;
    bool _endPending = false;
    bool _ended = false;
};

}  // namespace net::proto

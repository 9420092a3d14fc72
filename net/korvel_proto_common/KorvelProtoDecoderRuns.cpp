// Values whose bytes may arrive over several packets: texts, identifier lists, embeddings, bitmaps.
#include "net/korvel_proto_common/KorvelProtoDecoder.h"

#include "errors/KorvelAssert.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoDecoderInternal.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/Utf8.h"

namespace net::proto {

using namespace decoding;

// Decodes values whose byte length is known up front. A value that lies wholly in the current
// packet is copied out at once; a longer one becomes a run, whose target, total size and received
// count are kept in _ctx. startRun takes what the current packet still holds, and each further
// feedPendingRun call appends the next piece until the count reaches the size.
void KorvelProtoDecoder::readValueBytes(std::string* text, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(text, length);
        return;
    }
    text->assign(in.readPtr(), length);
    _ctx.nonAsciiText |= !db::isAscii(*text);
    in.advance(length);
}

void KorvelProtoDecoder::readValueBytes(IdList* ids, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(ids, length);
        return;
    }
    if (length > 0) {
        ids->resize(length / sizeof(IdList::value_type));
        std::memcpy(static_cast<void*>(ids->data()), in.readPtr(), length);
        in.advance(length);
    }
}

// The floats are copied into _embeddingBuffer because the span outlives the packet, whose storage
// the next packet overwrites.
void KorvelProtoDecoder::readValueBytes(std::span<const float>* embedding, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(PendingEmbedding{embedding, nullptr, 0}, length);
        return;
    }
    const size_t floatCount = length / sizeof(float);
    float* floats = _embeddingBuffer->alloc(floatCount);
    std::memcpy(floats, in.readPtr(), length);
    in.advance(length);
    *embedding = _embeddingBuffer->getSpan(floats, floatCount);
}

// With 4 bytes left of a 10-byte value, the run takes those 4 immediately and stays pending for 6
// more. Text and byte targets are appended to, so they must be empty here.
void KorvelProtoDecoder::startRun(PendingData target, size_t size) {
    _ctx.pendingData = target;
    _ctx.pendingSize = size;
    _ctx.pendingReceived = 0;
    feedPendingRun();
}

void KorvelProtoDecoder::feedPendingRun() {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    // Stops at the end of the value, so bytes of whatever follows it in the packet stay unread.
    const size_t n = std::min(in.remaining(), _ctx.pendingSize - _ctx.pendingReceived);
    if (n > 0) {
        const char* src = in.readPtr();
        const size_t received = _ctx.pendingReceived;
        std::visit(Overloaded{
                       [](std::monostate) {},
                       [&](std::string* text) {
                           text->append(src, n);
                           // Checking piece by piece is enough, since one byte above 127 in any
                           // piece sets the flag and later pieces cannot clear it.
                           _ctx.nonAsciiText |= !db::isAscii({src, n});
                       },
                       [&](IdList* ids) { appendBytes(*ids, received, src, n); },
                       [&](std::vector<uint64_t>* bitmap) { appendBytes(*bitmap, received, src, n); },
                       [&](std::vector<char>* bytes) { bytes->insert(bytes->end(), src, src + n); },
                       [&](PendingEmbedding& embedding) { appendEmbeddingBytes(embedding, src, n); },
                   },
                   _ctx.pendingData);
        in.advance(n);
        // Counted only after the visit, because appendEmbeddingBytes uses the old count as its
        // write offset.
        _ctx.pendingReceived += n;
    }
    if (_ctx.pendingReceived == _ctx.pendingSize) {
        _ctx.pendingData = std::monostate{};
    }
}

void KorvelProtoDecoder::appendEmbeddingBytes(PendingEmbedding& run, const char* src, size_t n) {
    // Rounds up so that a float cut by a packet boundary already has its full slot.
    const size_t needed = ceilDiv(_ctx.pendingReceived + n, sizeof(float));
    if (needed > run.floatCount) {
        const size_t total = _ctx.pendingSize / sizeof(float);
        // Doubling limits regrowth, capped at the final size. For 40 bytes arriving as 6, 7 and
        // 27, the capacity goes 2, 4, 10 floats.
        const size_t floatCount = std::min(total, std::max(needed, 2 * run.floatCount));
        run.floats = run.floats == nullptr ? _embeddingBuffer->alloc(floatCount)
                                           : _embeddingBuffer->extendLast(run.floats, run.floatCount, floatCount);
        run.floatCount = floatCount;
        // The column always shows the floats the run holds, at their current place.
        *run.value = _embeddingBuffer->getSpan(run.floats, floatCount);
    }
    // The offset is in bytes, so a piece may begin in the middle of a float and complete it.
    std::memcpy(reinterpret_cast<char*>(run.floats) + _ctx.pendingReceived, src, n);
}

}  // namespace net::proto

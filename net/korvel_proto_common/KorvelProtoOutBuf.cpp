// Buffer-full protocol of the output buffer: make room through the callback, then write.
#include "net/korvel_proto_common/KorvelProtoOutBuf.h"

#include "errors/KorvelAssert.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace net::proto {

// Gathers outgoing bytes in storage of fixed size and hands control to the callback when room runs
// out. Headers and fixed-length items flush before they are written, if they do not fit;
// variable-length data fills whatever is free and flushes afterwards. Writers use the current
// _size after the callback returns, so they continue wherever its reset() left the end.
KorvelProtoOutBuf::KorvelProtoOutBuf(size_t capacity)
    : _onBufferFull(assertOnBufferFull), _data(capacity, 0), _size(0) {}

void KorvelProtoOutBuf::setOnBufferFullCallBack(std::function<void()> callBack) {
    korvelAssert(callBack, "KorvelProtoOutBuf callback must be non-empty");
    _onBufferFull = std::move(callBack);
}

void KorvelProtoOutBuf::assertOnBufferFull() {
    korvelAssert(false, "KorvelProtoOutBuf: onBufferFull triggered but no callback was configured");
}

// An exact fit does not flush: with capacity 16 and _size 11, a 5-byte header goes in and the full
// buffer waits for a later write.
void KorvelProtoOutBuf::checkRemainingAndFlush(size_t n) {
    if (freeRoom() < n) {
        _onBufferFull();
    }
}

void KorvelProtoOutBuf::makeRoom(size_t n) {
    checkRemainingAndFlush(n);
    korvelAssert(freeRoom() >= n,
                 "KorvelProtoOutBuf: onBufferFull callback left {} bytes free, {} needed",
                 freeRoom(), n);
}

void KorvelProtoOutBuf::copyHeader(const ProtoHeader* h) {
    makeRoom(ProtoHeader::wireSize());
    h->encode(_data.data() + _size);
    _size += ProtoHeader::wireSize();
}

void KorvelProtoOutBuf::copyHeader(const ColumnWireHeader* h) {
    makeRoom(ColumnWireHeader::wireSize());
    h->encode(_data.data() + _size);
    _size += ColumnWireHeader::wireSize();
}

void KorvelProtoOutBuf::copyFixedLenData(const void* src, size_t len) {
    // The comparison is strict, so an item exactly as long as the capacity is refused too.
    korvelAssert(len < _data.size(), "Sending Fixed length data that is more than buffer size");
    makeRoom(len);
    if (len > 0) {
        std::memcpy(_data.data() + _size, src, len);
    }
    _size += len;
}

void KorvelProtoOutBuf::copyVarLenData(const void* src, size_t len) {
    const char* from = static_cast<const char*>(src);
    while (len > 0) {
        // Zero when an earlier write left the buffer full; that round only flushes. With capacity
        // 8, _size 5 and len 10, the pieces are 3 and, after a draining callback, 7, which stay
        // buffered.
        const size_t piece = std::min(len, freeRoom());
        if (piece > 0) {
            std::memcpy(_data.data() + _size, from, piece);
        }
        _size += piece;
        from += piece;
        len -= piece;
        if (freeRoom() == 0) {
            _onBufferFull();
            // Without any free byte the next piece would be empty and the loop would never end.
            korvelAssert(len == 0 || freeRoom() > 0,
                         "KorvelProtoOutBuf: onBufferFull callback left {} bytes free, {} needed",
                         freeRoom(), len);
        }
    }
}

}  // namespace net::proto

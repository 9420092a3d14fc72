// Bounds-checked reading of a received packet payload.
#include "net/korvel_proto_common/KorvelProtoInBuf.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"

#include <cstring>

namespace net::proto {

// Hands out a received payload front to back by moving _pos through the first _size bytes of a
// storage that is never resized. Reads and skips pass ensureReadable before they move _pos, which
// keeps _pos <= _size. A new buffer reads as empty until setSize declares a payload.
KorvelProtoInBuf::KorvelProtoInBuf(size_t capacity) : _data(capacity, 0), _size(0), _pos(0) {}

// Because _pos never exceeds _size, the difference cannot underflow: with _size 10 and _pos 8, n =
// 2 passes and n = 3 throws.
void KorvelProtoInBuf::ensureReadable(size_t n) const {
    // Written as a subtraction so that a huge n from the wire cannot wrap around.
    if (n > _size - _pos) {
        throw ProtocolException("KorvelProtoInBuf: read past end of received data");
    }
}

void KorvelProtoInBuf::advance(size_t n) {
    ensureReadable(n);
    _pos += n;
}

void KorvelProtoInBuf::readHeader(ProtoHeader* out) {
    ensureReadable(ProtoHeader::wireSize());
    *out = ProtoHeader::decode(readPtr(), ProtoHeader::wireSize());
    _pos += ProtoHeader::wireSize();
}

void KorvelProtoInBuf::readHeader(ColumnWireHeader* out) {
    ensureReadable(ColumnWireHeader::wireSize());
    *out = ColumnWireHeader::decode(readPtr());
    _pos += ColumnWireHeader::wireSize();
}

void KorvelProtoInBuf::readData(void* dst, size_t n) {
    ensureReadable(n);
    // memcpy requires valid pointers even for zero bytes, so an empty read skips it.
    if (n > 0) {
        std::memcpy(dst, readPtr(), n);
    }
    _pos += n;
}

void KorvelProtoInBuf::clear() {
    _size = 0;
    _pos = 0;
}

void KorvelProtoInBuf::setSize(size_t n) {
    korvelAssert(n <= _data.size(), "KorvelProtoInBuf: payload of {} bytes exceeds capacity {}", n,
                 _data.size());
    _size = n;
    _pos = 0;
}

}  // namespace net::proto

// Fixed-capacity buffer holding one received packet payload, read in place by the decoder.
#pragma once

#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include <cstddef>
#include <vector>

namespace net::proto {

// Holds the payload of one packet. The storage is allocated (zero-filled) once, at construction,
// and never grows; every packet of every query is received into the same storage.
//
// Filling (the transport): clear(), receive at most capacity() bytes into storage(), then
// setSize(payload length). Filling replaces the previous payload and rewinds the read position.
//
// Reading (the decoder), all relative to the read position:
//   readPtr()          pointer to the first unread byte; valid for remaining() bytes, until the
//                      next fill
//   remaining()        bytes left in the payload; 0 means the payload is exhausted
//   ensureReadable(n)  throws ProtocolException unless n more bytes are present
//   advance(n)         consumes n bytes after the same check (skips or in-place reads)
//   readHeader/readData copy from the payload and consume what they copied
// Every read or advance beyond the payload throws ProtocolException
// "KorvelProtoInBuf: read past end of received data" and leaves the read position unchanged.
class KorvelProtoInBuf {
public:
    explicit KorvelProtoInBuf(size_t capacity);

    size_t capacity() const { return _data.size(); }
    // Length of the current payload.
    size_t size() const { return _size; }
    size_t remaining() const { return _size - _pos; }
    const char* readPtr() const { return _data.data() + _pos; }

    void ensureReadable(size_t n) const;
    void advance(size_t n);
    void readHeader(ProtoHeader* out);
    void readHeader(ColumnWireHeader* out);
    void readData(void* dst, size_t n);

    // Empties the buffer: no payload, read position 0. The storage stays allocated.
    void clear();
    // Start of the storage, where the transport receives the next payload.
    char* storage() { return _data.data(); }
    // Declares the first n bytes of the storage to be the payload; n <= capacity() (assertion).
    void setSize(size_t n);

private:
    std::vector<char> _data;
    size_t _size;
    size_t _pos;
};

}  // namespace net::proto

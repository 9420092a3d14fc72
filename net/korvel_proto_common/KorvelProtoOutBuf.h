// Fixed-capacity buffer into which a sender writes outgoing packets, flushed through a callback.
#pragma once

#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace net::proto {

// The sender's half of the packet framing. The buffer never grows: whenever a write needs more
// room than is free, the buffer-full callback runs first, and it must drain the buffer (hand the
// size() bytes at data() to the transport, then reset()). Headers and fixed-length items are
// written whole; variable-length data is cut at buffer boundaries, and the callback runs each time
// the buffer becomes exactly full, also after the last piece.
//
// A callback that returns without making the room a write needs fails an assertion
// (FatalException) instead of letting the write go past the storage. The default callback,
// assertOnBufferFull, always fails.
class KorvelProtoOutBuf {
public:
    explicit KorvelProtoOutBuf(size_t capacity);

    // An empty callBack fails an assertion.
    void setOnBufferFullCallBack(std::function<void()> callBack);
    static void assertOnBufferFull();

    size_t capacity() const { return _data.size(); }
    // Bytes written and not yet drained.
    size_t size() const { return _size; }
    // The buffered bytes, size() of them; valid until the next write or reset().
    const char* data() const { return _data.data(); }
    // Marks every buffered byte as drained; called by the buffer-full callback after sending.
    void reset() { _size = 0; }

    // Runs the callback when fewer than n bytes are free; writes nothing.
    void checkRemainingAndFlush(size_t n);
    void copyHeader(const ProtoHeader* h);
    void copyHeader(const ColumnWireHeader* h);
    // len must be smaller than the capacity (assertion); the item is never split.
    void copyFixedLenData(const void* src, size_t len);
    // The data may be split across several flushes.
    void copyVarLenData(const void* src, size_t len);

private:
    size_t freeRoom() const { return _data.size() - _size; }
    // Runs the callback when fewer than n bytes are free, then insists that n bytes are free.
    void makeRoom(size_t n);

    std::function<void()> _onBufferFull;
    std::vector<char> _data;
    size_t _size;
};

}  // namespace net::proto

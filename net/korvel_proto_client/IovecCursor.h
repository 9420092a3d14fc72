// Progress of a scatter read or gather write over a few I/O vectors.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace net::proto {

// Tracks which bytes of a vector list are still to be transferred. The vectors are modified in
// place: the current one is shortened from the front and finished ones are passed over, so
// remaining()/remainingCount() can be handed straight to the next sendmsg or recvmsg call.
// Vectors of length 0 count as finished from the start.
class IovecCursor {
public:
    explicit IovecCursor(std::span<iovec> vectors);

    bool done() const { return _next == _vectors.size(); }
    // First vector not yet finished, and the number of vectors from it to the end of the list.
    iovec* remaining() { return _vectors.data() + _next; }
    size_t remainingCount() const { return _vectors.size() - _next; }

    // Marks n more bytes as transferred; n must not exceed what is left.
    void advance(size_t n);
    // Copies up to len bytes from src into the unfilled vectors and advances past them;
    // returns the number copied.
    size_t fillFrom(const char* src, size_t len);

private:
    void skipFinished();

    std::span<iovec> _vectors;
    size_t _next;
};

}  // namespace net::proto

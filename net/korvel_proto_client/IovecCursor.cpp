// Advancing through partially transferred I/O vectors.
#include "net/korvel_proto_client/IovecCursor.h"

#include "errors/KorvelAssert.h"

#include <algorithm>
#include <cstring>

namespace net::proto {

// Walks a list of I/O vectors as their bytes are transferred. Finished and empty vectors are
// skipped at construction and after each step, so _next stands at a vector with bytes left or at
// the end; done() and the loops rely on this.
IovecCursor::IovecCursor(std::span<iovec> vectors) : _vectors(vectors), _next(0) { skipFinished(); }

void IovecCursor::skipFinished() {
    while (_next < _vectors.size() && _vectors[_next].iov_len == 0) {
        ++_next;
    }
}

void IovecCursor::advance(size_t n) {
    while (n > 0) {
        korvelAssert(!done(), "IovecCursor: advanced {} bytes past the end", n);
        iovec& current = _vectors[_next];
        // Advancing vectors of 3 and 5 bytes by 4 takes 3, then 1, leaving 4 in the second.
        const size_t step = std::min(n, current.iov_len);
        current.iov_base = static_cast<char*>(current.iov_base) + step;
        current.iov_len -= step;
        n -= step;
        skipFinished();
    }
}

size_t IovecCursor::fillFrom(const char* src, size_t len) {
    size_t copied = 0;
    while (copied < len && !done()) {
        iovec& current = _vectors[_next];
        const size_t step = std::min(len - copied, current.iov_len);
        std::memcpy(current.iov_base, src + copied, step);
        copied += step;
        advance(step);
    }
    return copied;
}

}  // namespace net::proto

// Chunk management of the list element view buffer.
#include "storage/columns/ListElementViewBuffer.h"

#include <algorithm>

namespace db {

template <size_t DefaultChunkViews>
ListElementViewBuffer<DefaultChunkViews>::Chunk::Chunk() : Chunk(DefaultChunkViews) {}

template <size_t DefaultChunkViews>
ListElementViewBuffer<DefaultChunkViews>::Chunk::Chunk(size_t capacity)
    : views(std::make_unique<ListElementView[]>(capacity)), capacity(capacity) {}

template <size_t DefaultChunkViews>
ListElementViewBuffer<DefaultChunkViews>::Chunk::~Chunk() = default;

template <size_t DefaultChunkViews>
ListElementViewBuffer<DefaultChunkViews>::ListElementViewBuffer() : _head(new Chunk()), _tail(_head) {}

template <size_t DefaultChunkViews>
ListElementViewBuffer<DefaultChunkViews>::~ListElementViewBuffer() {
    releaseChunks(_head);
}

template <size_t DefaultChunkViews>
void ListElementViewBuffer<DefaultChunkViews>::reserveContiguous(size_t count) {
    if (!_tail->canFit(count)) {
        allocateNextChunk(std::max(count, DefaultChunkViews));
    }
}

template <size_t DefaultChunkViews>
auto ListElementViewBuffer<DefaultChunkViews>::allocateNextChunk(size_t count) -> Chunk* {
    auto* chunk = new Chunk(count);
    _tail->next = chunk;
    _tail = chunk;
    return chunk;
}

template <size_t DefaultChunkViews>
void ListElementViewBuffer<DefaultChunkViews>::clear() {
    // The fresh chunk is made first, so that a failed allocation leaves the buffer as it was.
    auto* fresh = new Chunk();
    releaseChunks(_head);
    _head = fresh;
    _tail = fresh;
}

template <size_t DefaultChunkViews>
void ListElementViewBuffer<DefaultChunkViews>::releaseChunks(Chunk* first) {
    // Iterative, so that a long chain of chunks cannot exhaust the stack.
    while (first != nullptr) {
        Chunk* next = first->next;
        delete first;
        first = next;
    }
}

template class ListElementViewBuffer<4096>;

}  // namespace db

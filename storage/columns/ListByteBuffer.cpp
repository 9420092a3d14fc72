// Chunk management of the list byte buffer.
#include "storage/columns/ListByteBuffer.h"

#include <algorithm>

namespace db {

template <size_t DefaultChunkBytes>
ListByteBuffer<DefaultChunkBytes>::ByteChunk::ByteChunk() : ByteChunk(DefaultChunkBytes) {}

template <size_t DefaultChunkBytes>
ListByteBuffer<DefaultChunkBytes>::ByteChunk::ByteChunk(size_t capacity)
    : data(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity(capacity) {}

template <size_t DefaultChunkBytes>
ListByteBuffer<DefaultChunkBytes>::ByteChunk::~ByteChunk() = default;

template <size_t DefaultChunkBytes>
ListByteBuffer<DefaultChunkBytes>::ListByteBuffer() : _head(new ByteChunk()), _tail(_head) {}

template <size_t DefaultChunkBytes>
ListByteBuffer<DefaultChunkBytes>::~ListByteBuffer() {
    releaseChunks(_head);
}

template <size_t DefaultChunkBytes>
void ListByteBuffer<DefaultChunkBytes>::reserveContiguous(size_t bytes) {
    if (!_tail->canFit(bytes)) {
        allocateNextChunk(std::max(bytes, DefaultChunkBytes));
    }
}

template <size_t DefaultChunkBytes>
auto ListByteBuffer<DefaultChunkBytes>::allocateNextChunk(size_t bytes) -> ByteChunk* {
    auto* chunk = new ByteChunk(bytes);
    _tail->next = chunk;
    _tail = chunk;
    return chunk;
}

template <size_t DefaultChunkBytes>
void ListByteBuffer<DefaultChunkBytes>::clear() {
    // The fresh chunk is made first, so that a failed allocation leaves the buffer as it was.
    auto* fresh = new ByteChunk();
    releaseChunks(_head);
    _head = fresh;
    _tail = fresh;
}

template <size_t DefaultChunkBytes>
void ListByteBuffer<DefaultChunkBytes>::releaseChunks(ByteChunk* first) {
    // Iterative, so that a long chain of chunks cannot exhaust the stack.
    while (first != nullptr) {
        ByteChunk* next = first->next;
        delete first;
        first = next;
    }
}

template class ListByteBuffer<4096>;

}  // namespace db

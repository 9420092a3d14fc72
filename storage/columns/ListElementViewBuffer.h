// The chunked buffer of list element views: the views of one list lie next to each other, and a
// ListView points at the first of them. Chunks never move, so views stay valid until clear().
#pragma once

#include "errors/KorvelAssert.h"
#include "storage/columns/ListView.h"

#include <cstddef>
#include <memory>

namespace db {

// DefaultChunkViews: the size of the first chunk, in views, and the least size of every later one.
template <size_t DefaultChunkViews>
class ListElementViewBuffer {
public:
    static constexpr size_t _viewSize = sizeof(ListElementView);

    struct Chunk {
        Chunk();
        explicit Chunk(size_t capacity);
        ~Chunk();
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        bool canFit(size_t n) const { return capacity - count >= n; }

        std::unique_ptr<ListElementView[]> views;  // zero-filled when made
        size_t count = 0;
        size_t capacity;
        Chunk* next = nullptr;
    };

    // One zero-filled chunk of DefaultChunkViews views.
    ListElementViewBuffer();
    ~ListElementViewBuffer();
    ListElementViewBuffer(const ListElementViewBuffer&) = delete;
    ListElementViewBuffer& operator=(const ListElementViewBuffer&) = delete;

    // Makes sure the tail chunk has `count` free slots, linking a new chunk of
    // max(count, DefaultChunkViews) views when it has not.
    void reserveContiguous(size_t count);
    // Links a chunk of exactly `count` views after the tail and makes it the tail.
    Chunk* allocateNextChunk(size_t count);

    // Where the next written view will be stored: the first view slot of a list being formed.
    const ListElementView* nextPtr() const { return _tail->views.get() + _tail->count; }

    // Stores `view` in the next slot; room must have been reserved with reserveContiguous.
    void write(ListElementView view) {
        korvelAssert(_tail->canFit(1), "ListElementViewBuffer::write: no room reserved for the view");
        _tail->views[_tail->count] = view;
        ++_tail->count;
    }

    // Releases every chunk and starts again with one fresh chunk; views into it become invalid.
    void clear();

    const Chunk* head() const { return _head; }
    const Chunk* tail() const { return _tail; }

private:
    static void releaseChunks(Chunk* first);

    Chunk* _head;
    Chunk* _tail;
};

extern template class ListElementViewBuffer<4096>;

}  // namespace db

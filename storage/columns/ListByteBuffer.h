// The chunked byte buffer that holds list element records: a one-byte ListBufferTypeTag followed
// by the value, unaligned. Chunks never move, so element views stay valid until clear().
#pragma once

#include "errors/KorvelAssert.h"
#include "storage/columns/CustomBool.h"
#include "storage/columns/ListView.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace db {

template <class T>
concept ListElementValue =
    std::is_same_v<T, long> || std::is_same_v<T, unsigned long> || std::is_same_v<T, double> ||
    std::is_same_v<T, CustomBool> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, std::span<const float>> || std::is_same_v<T, ListView>;

// DefaultChunkBytes: the size of the first chunk and the least size of every later one.
template <size_t DefaultChunkBytes>
class ListByteBuffer {
public:
    static constexpr size_t _tagSize = sizeof(ListBufferTypeTag);

    struct ByteChunk {
        ByteChunk();
        explicit ByteChunk(size_t capacity);
        ~ByteChunk();
        ByteChunk(const ByteChunk&) = delete;
        ByteChunk& operator=(const ByteChunk&) = delete;

        bool canFit(size_t bytes) const { return capacity - size >= bytes; }

        std::unique_ptr<uint8_t[]> data;  // not initialised
        size_t size = 0;
        size_t capacity;
        ByteChunk* next = nullptr;
    };

    // One chunk of DefaultChunkBytes.
    ListByteBuffer();
    ~ListByteBuffer();
    ListByteBuffer(const ListByteBuffer&) = delete;
    ListByteBuffer& operator=(const ListByteBuffer&) = delete;

    // Makes sure the tail chunk has `bytes` free bytes, linking a new chunk of
    // max(bytes, DefaultChunkBytes) when it has not (the old tail's free bytes are abandoned).
    void reserveContiguous(size_t bytes);
    // Links a chunk of exactly `bytes` after the tail and makes it the tail.
    ByteChunk* allocateNextChunk(size_t bytes);

    // Appends one record at the tail: the caller's tag, then the value's bytes. Room must have
    // been reserved with reserveContiguous(_tagSize + sizeof(T)).
    template <ListElementValue T>
    ListElementView write(ListBufferTypeTag tag, const T& value) {
        constexpr size_t recordSize = _tagSize + sizeof(T);
        korvelAssert(_tail->canFit(recordSize), "ListByteBuffer::write: no room reserved for the record");
        uint8_t* record = _tail->data.get() + _tail->size;
        record[0] = static_cast<uint8_t>(tag);
        std::memcpy(record + _tagSize, &value, sizeof(T));
        _tail->size += recordSize;
        return ListElementView{record};
    }

    // Releases every chunk and starts again with one fresh chunk; views into it become invalid.
    void clear();

    const ByteChunk* head() const { return _head; }
    const ByteChunk* tail() const { return _tail; }

private:
    static void releaseChunks(ByteChunk* first);

    ByteChunk* _head;
    ByteChunk* _tail;
};

extern template class ListByteBuffer<4096>;

}  // namespace db

// Arena that owns the floats of decoded embedding values, handed out as spans that never move.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace db {
class StorageRecycler;
}

namespace net::proto {

// Hands out runs of floats from blocks whose storage is reserved once and never reallocated, so
// every pointer or span handed out stays valid until clear() or destruction. Only the last block
// serves requests; room left in a block that was passed over is never used again. Cleared blocks
// keep their storage as spares that later blocks take when large enough: a client's queries then
// reuse memory whose pages are already in place (a fresh page costs a fault and the kernel's
// zeroing, most of the time of a large embedding result). With a recycler the spares are its own,
// under its cap; without one they stay here, and the memory held stays that of the query with the
// most embedding floats. A new block that no spare can serve comes from the recycler's spares
// (storage of earlier results given back) before fresh memory.
class EmbeddingBuffer {
public:
    // Smallest block, in floats (1 MiB of floats); a larger request gets a block of its own size.
    static constexpr size_t minBlockFloats = 0x40000;

    explicit EmbeddingBuffer(db::StorageRecycler* recycler = nullptr);
    EmbeddingBuffer(const EmbeddingBuffer&) = delete;
    EmbeddingBuffer& operator=(const EmbeddingBuffer&) = delete;

    // The last block when it has room for n more floats, otherwise a new block of at least
    // max(n, minBlockFloats) floats: the first spare that large, else a new one of exactly that size.
    std::vector<float>* ensureCapacity(size_t n);
    // Room for n floats, set to 0, for the caller to fill.
    float* alloc(size_t n);
    // Copies n floats from src into the buffer.
    std::span<const float> alloc(const float* src, size_t n);
    // Lengthens the run of `count` floats at `p`, which must be the last run handed out, to
    // `newCount` floats (the new ones 0), so that a value can take room as its bytes arrive. The
    // run stays in place when the last block has room; otherwise its floats are copied to a new
    // block and the old place is never handed out again. Returns the run's start: spans over the
    // old place must be renewed.
    float* extendLast(float* p, size_t count, size_t newCount);
    std::span<const float> getSpan(float* p, size_t n) const;
    // Empties every block and keeps it as a spare (the recycler's, if any); every span handed out
    // before becomes invalid.
    void clear();
    // Hands every block over to the caller, with the floats of the runs handed out: their spans
    // stay valid for as long as the caller keeps the blocks, which this buffer never touches again.
    std::vector<std::vector<float>> takeBlocks();

    size_t blockCount() const { return _blocks.size(); }
    size_t spareBlockCount() const { return _spareBlocks.size(); }

private:
    std::vector<std::vector<float>> _blocks;
    std::vector<std::vector<float>> _spareBlocks;
    db::StorageRecycler* _recycler;
};

}  // namespace net::proto

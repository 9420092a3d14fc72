// Block allocation of the embedding arena.
#include "net/korvel_proto_common/EmbeddingBuffer.h"

#include "errors/KorvelAssert.h"
#include "storage/columns/StorageRecycler.h"

#include <algorithm>
#include <utility>

namespace net::proto {

// Each request goes through ensureCapacity, which picks the block; the alloc overloads and
// extendLast then raise that block's size within its reserved capacity, so its floats stay where
// they are. clear() passes emptied blocks on for reuse, while takeBlocks() gives them away filled.
EmbeddingBuffer::EmbeddingBuffer(db::StorageRecycler* recycler) : _recycler(recycler) {}

std::vector<float>* EmbeddingBuffer::ensureCapacity(size_t n) {
    // With 262144 floats reserved and 262000 used, a request for 144 still fits; one for 200 moves
    // on to another block.
    if (!_blocks.empty() && _blocks.back().capacity() - _blocks.back().size() >= n) {
        return &_blocks.back();
    }
    const size_t capacity = std::max(n, minBlockFloats);
    const auto spare = std::find_if(_spareBlocks.begin(), _spareBlocks.end(),
                                    [capacity](const std::vector<float>& block) { return block.capacity() >= capacity; });
    if (spare != _spareBlocks.end()) {
        // Moving a vector hands over its heap storage, so pointers into earlier blocks also
        // survive when _blocks itself reallocates.
        _blocks.push_back(std::move(*spare));
        _spareBlocks.erase(spare);
        return &_blocks.back();
    }
    std::vector<float>& block = _blocks.emplace_back();
    db::reserveRecycled(block, capacity, _recycler);
    return &block;
}

float* EmbeddingBuffer::alloc(size_t n) {
    std::vector<float>* block = ensureCapacity(n);
    const size_t start = block->size();
    block->resize(start + n, 0.0f);
    return block->data() + start;
}

std::span<const float> EmbeddingBuffer::alloc(const float* src, size_t n) {
    std::vector<float>* block = ensureCapacity(n);
    const size_t start = block->size();
    block->insert(block->end(), src, src + n);
    return {block->data() + start, n};
}

float* EmbeddingBuffer::extendLast(float* p, size_t count, size_t newCount) {
    korvelAssert(!_blocks.empty() && p + count == _blocks.back().data() + _blocks.back().size(),
                 "EmbeddingBuffer::extendLast: the run is not the last one handed out");
    korvelAssert(newCount >= count, "EmbeddingBuffer::extendLast: cannot shorten a run from {} to {} floats",
                 count, newCount);
    std::vector<float>& last = _blocks.back();
    // Only the growth needs room here: going from 100 to 250 floats takes 150 free ones, but a
    // move takes all 250 in another block.
    if (last.capacity() - last.size() >= newCount - count) {
        last.resize(last.size() + newCount - count, 0.0f);
        return p;
    }
    // The old block stays alive, so p is still readable while the floats are copied.
    float* moved = alloc(newCount);
    std::copy_n(p, count, moved);
    return moved;
}

std::span<const float> EmbeddingBuffer::getSpan(float* p, size_t n) const { return {p, n}; }

void EmbeddingBuffer::clear() {
    for (std::vector<float>& block : _blocks) {
        // Drops the size but keeps the capacity, which the search for a spare goes by.
        block.clear();
        if (_recycler != nullptr) {
            _recycler->giveBack(std::move(block));
        } else {
            _spareBlocks.push_back(std::move(block));
        }
    }
    _blocks.clear();
}

// Leaves _blocks empty, so the next request starts another block; spares stay here.
std::vector<std::vector<float>> EmbeddingBuffer::takeBlocks() { return std::exchange(_blocks, {}); }

}  // namespace net::proto

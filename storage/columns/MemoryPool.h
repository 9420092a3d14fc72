// db::MemoryPool<C>: the pool that owns every column object of class C. Objects are handed out in
// order from blocks of 8 MiB, never move and are only destroyed with the pool.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace db {

template <class C>
class MemoryPool {
public:
    // As many objects as fit in 8 MiB.
    static constexpr size_t blockCapacity = 8388608 / sizeof(C);
    static_assert(blockCapacity > 0);

    // Makes the first block.
    MemoryPool() : _head(makeBlock()), _tail(_head), _current(_head) {}

    // Destroys every object, front to back, then releases the blocks.
    ~MemoryPool() {
        Block* block = _head;
        while (block != nullptr) {
            Block* next = block->next;
            delete block;
            block = next;
        }
    }

    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A newly default-constructed object; costs a comparison and a construction except once per
    // block. On failure the pool is left as it was.
    C* alloc() {
        if (_current->objects.size() == blockCapacity) {
            if (_current->next == nullptr) {
                allocBlock();
            }
            _current = _current->next;
        }
        // Never reallocates: the block's capacity was reserved when it was made.
        return &_current->objects.emplace_back();
    }

    // Links a new empty block after the last one; allocations reach it once the blocks before it
    // are full.
    void allocBlock() {
        Block* block = makeBlock();
        _tail->next = block;
        _tail = block;
    }

    size_t blockCount() const {
        size_t count = 0;
        for (const Block* block = _head; block != nullptr; block = block->next) {
            ++count;
        }
        return count;
    }

private:
    struct Block {
        std::vector<C> objects;
        Block* next = nullptr;
    };

    // Reserves the block's storage without constructing (or touching) any object in it, so that
    // only the pages of objects actually handed out are committed.
    static Block* makeBlock() {
        auto block = std::make_unique<Block>();
        block->objects.reserve(blockCapacity);
        return block.release();
    }

    Block* _head;
    Block* _tail;
    Block* _current;
};

}  // namespace db

// db::MemoryPool<C>: the pool that owns every column object of class C. Objects are handed out
// from blocks of 8 MiB, never move and are only destroyed with the pool; objects released by their
// user are handed out again before new ones are made.
#pragma once

#include "errors/KorvelAssert.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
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

    // An empty, default-constructed object: a released one when there is one, else a new one,
    // which costs a comparison and a construction except once per block. On failure the pool is
    // left as it was.
    C* alloc() {
        if (!_released.empty()) {
            C* reused = _released.back();
            _released.pop_back();
            return reused;
        }
        if (_current->objects.size() == blockCapacity) {
            if (_current->next == nullptr) {
                allocBlock();
            }
            _current = _current->next;
        }
        // Room for every object in the released list, so that release() never allocates.
        _released.reserve(_constructed + 1);
        // Never reallocates: the block's capacity was reserved when it was made.
        C* object = &_current->objects.emplace_back();
        ++_constructed;
        return object;
    }

    // Returns an object handed out by alloc() to the pool: it is made a new default object at
    // the same address (freeing whatever storage its values held) and is handed out again by a
    // later alloc(). The caller must not use it afterwards. An object that is not this pool's, or
    // is released already, fails an assertion before anything changes.
    void release(C* object) {
        korvelAssert(owns(object), "MemoryPool::release: the object was not handed out by this pool");
        korvelAssert(std::find(_released.begin(), _released.end(), object) == _released.end(),
                     "MemoryPool::release: the object was released already");
        if constexpr (std::is_move_assignable_v<C>) {
            // The new object is made before the old one is touched.
            *object = C();
        } else {
            // Classes that cannot be assigned (the string table's index views its own strings)
            // allocate nothing when default-constructed.
            std::destroy_at(object);
            std::construct_at(object);
        }
        _released.push_back(object);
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

    // Objects made so far, handed out or released; reuse does not make new ones.
    size_t constructedCount() const { return _constructed; }
    // Released objects waiting to be handed out again.
    size_t releasedCount() const { return _released.size(); }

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

    bool owns(const C* object) const {
        for (const Block* block = _head; block != nullptr; block = block->next) {
            const C* first = block->objects.data();
            const std::less<const C*> before;
            if (!before(object, first) && before(object, first + block->objects.size())) {
                return true;
            }
        }
        return false;
    }

    Block* _head;
    Block* _tail;
    Block* _current;
    size_t _constructed = 0;
    std::vector<C*> _released;
};

}  // namespace db

// db::MemoryPool<C>: the pool that owns every column object of class C. Objects are handed out
// from blocks that grow from 4 KiB to 8 MiB, never move and are only destroyed with the pool;
// objects released by their user are handed out again before new ones are made.
#pragma once

#include "errors/KorvelAssert.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace db {

template <class C>
class MemoryPool {
public:
    // As many objects as fit in 8 MiB: the capacity of the largest block.
    static constexpr size_t blockCapacity = 8388608 / sizeof(C);
    static_assert(blockCapacity > 0);
    // As many objects as fit in 4 KiB (at least one): the capacity of the first block.
    static constexpr size_t firstBlockCapacity = std::clamp<size_t>(4096 / sizeof(C), 1, blockCapacity);

    // Each block holds twice as many objects as the one before, up to blockCapacity: a client
    // whose results have few columns of a class reserves little for it (a client has a pool for
    // every class), and one with many still makes a block per 8 MiB of objects.
    static constexpr size_t blockCapacityAt(size_t index) {
        size_t capacity = firstBlockCapacity;
        for (size_t i = 0; i < index && capacity < blockCapacity; ++i) {
            capacity = std::min(blockCapacity, 2 * capacity);
        }
        return capacity;
    }

    // Makes the first block.
    MemoryPool() : _head(makeBlock(0)), _tail(_head), _current(_head) {}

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

    // An empty, default-constructed object: the one released last when there is one, else a new
    // one, which costs a comparison and a construction except once per block. Allocates nothing
    // but the blocks. On failure the pool is left as it was.
    C* alloc() {
        if (_firstReleased != nullptr) {
            return takeFirstReleased();
        }
        if (_current->objects.size() == _current->capacity) {
            if (_current->next == nullptr) {
                allocBlock();
            }
            _current = _current->next;
        }
        // Never reallocates: the block's capacity was reserved when it was made.
        C* object = &_current->objects.emplace_back();
        _current->entries[_current->objects.size() - 1].releasedObject = nullptr;
        ++_constructed;
        return object;
    }

    // Returns an object handed out by alloc() to the pool: it is made a new default object at
    // the same address (freeing whatever storage its values held) and is handed out again by a
    // later alloc(). The caller must not use it afterwards. An object that is not this pool's, or
    // is released already, fails an assertion before anything changes. Allocates nothing; its cost
    // does not depend on how many objects are released, only on the number of blocks (a few, then
    // one per 8 MiB of objects) that are searched for the object's own.
    void release(C* object) {
        ReleaseEntry* entry = entryOf(object);
        korvelAssert(entry != nullptr, "MemoryPool::release: the object was not handed out by this pool");
        korvelAssert(entry->releasedObject == nullptr, "MemoryPool::release: the object was released already");
        if constexpr (std::is_move_assignable_v<C>) {
            // The new object is made before the old one is touched.
            *object = C();
        } else {
            // Classes that cannot be assigned (the string table's index views its own strings)
            // allocate nothing when default-constructed.
            std::destroy_at(object);
            std::construct_at(object);
        }
        entry->releasedObject = object;
        entry->nextReleased = std::exchange(_firstReleased, entry);
        ++_releasedCount;
    }

    // Links a new empty block after the last one; allocations reach it once the blocks before it
    // are full.
    void allocBlock() {
        Block* block = makeBlock(_tail->index + 1);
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
    size_t releasedCount() const { return _releasedCount; }

private:
    // What the pool keeps beside each object it has made: the released objects form a list
    // through these entries (last released first), so that neither releasing nor reusing an
    // object needs memory of its own.
    struct ReleaseEntry {
        // The object while it is released, null while it is handed out.
        C* releasedObject;
        ReleaseEntry* nextReleased;
    };

    // entries[i] belongs to objects[i].
    struct Block {
        std::vector<C> objects;
        std::unique_ptr<ReleaseEntry[]> entries;
        // Its place in the list, which sets its capacity, and the objects reserved.
        size_t index = 0;
        size_t capacity = 0;
        Block* next = nullptr;
    };

    // Reserves the storage of block `index` without constructing (or touching) any object or
    // entry in it, so that only the pages of objects actually handed out are committed.
    static Block* makeBlock(size_t index) {
        auto block = std::make_unique<Block>();
        block->index = index;
        block->capacity = blockCapacityAt(index);
        block->objects.reserve(block->capacity);
        block->entries = std::make_unique_for_overwrite<ReleaseEntry[]>(block->capacity);
        return block.release();
    }

    // The entry of an object handed out by this pool; null for any other address.
    ReleaseEntry* entryOf(const C* object) const {
        const std::less<const C*> before;
        for (const Block* block = _head; block != nullptr; block = block->next) {
            const C* first = block->objects.data();
            if (!before(object, first) && before(object, first + block->objects.size())) {
                return &block->entries[static_cast<size_t>(object - first)];
            }
        }
        return nullptr;
    }

    C* takeFirstReleased() {
        ReleaseEntry* entry = _firstReleased;
        _firstReleased = entry->nextReleased;
        --_releasedCount;
        return std::exchange(entry->releasedObject, nullptr);
    }

    Block* _head;
    Block* _tail;
    Block* _current;
    size_t _constructed = 0;
    ReleaseEntry* _firstReleased = nullptr;
    size_t _releasedCount = 0;
};

}  // namespace db

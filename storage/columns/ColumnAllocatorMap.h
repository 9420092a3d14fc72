// db::ColumnAllocatorMap: creates a column of any class from its kind code, for callers that know
// only the code. RegisterColumnAllocator fills it from the pools of LocalMemory.
#pragma once

#include "errors/KorvelAssert.h"
#include "storage/columns/ColumnAllocator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace db {

class ColumnAllocatorMap {
public:
    ColumnAllocatorMap();
    ~ColumnAllocatorMap();
    ColumnAllocatorMap(const ColumnAllocatorMap&) = delete;
    ColumnAllocatorMap& operator=(const ColumnAllocatorMap&) = delete;

    // Registers an allocator under `kind`, replacing an earlier one for the same code.
    void registerAllocator(uint16_t kind, std::function<Column*()> allocate, std::function<void(Column*)> release);

    // The allocator registered under `kind`; throws std::out_of_range when there is none.
    const ColumnAllocator& at(uint16_t kind) const;

    size_t size() const { return _byKind.size(); }

private:
    std::vector<std::unique_ptr<ColumnAllocator>> _allocators;
    std::unordered_map<unsigned short, ColumnAllocator*> _byKind;
};

// Registers, for column class C, an allocator that takes columns from `pool` and returns them to
// it (a column of another class fails an assertion). Used with
// TypeValueMap::transform over the pools; the pool must outlive the map.
template <class C, class Pool>
class RegisterColumnAllocator {
public:
    explicit RegisterColumnAllocator(ColumnAllocatorMap& map) : _map(map) {}

    void operator()(Pool& pool) const {
        _map.registerAllocator(
            C::kindCode, [&pool]() -> Column* { return pool.alloc(); },
            [&pool](Column* column) {
                korvelAssert(column->getKind() == C::kindCode, "Releasing a column of kind {} to the pool of kind {}",
                             column->getKind(), C::kindCode);
                pool.release(static_cast<C*>(column));
            });
    }

private:
    ColumnAllocatorMap& _map;
};

}  // namespace db

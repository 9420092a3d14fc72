// The kind-code registry of column allocators.
#include "storage/columns/ColumnAllocatorMap.h"

#include <utility>

namespace db {

// Registers allocators by kind code. registerAllocator puts the owning pointer in `_allocators`
// and a raw one in `_byKind`, through which `at` looks it up.
ColumnAllocatorMap::ColumnAllocatorMap() { _byKind.max_load_factor(1.0f); }

ColumnAllocatorMap::~ColumnAllocatorMap() = default;

void ColumnAllocatorMap::registerAllocator(uint16_t kind, std::function<Column*()> allocate,
                                           std::function<void(Column*)> release) {
    _allocators.push_back(std::make_unique<ColumnAllocator>(std::move(allocate), std::move(release)));
    // A replaced allocator stays in `_allocators`, so references obtained earlier from `at` remain
    // valid.
    _byKind[kind] = _allocators.back().get();
}

const ColumnAllocator& ColumnAllocatorMap::at(uint16_t kind) const { return *_byKind.at(kind); }

}  // namespace db

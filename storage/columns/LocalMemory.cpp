// Construction of the local memory: the pools and their registration in the allocator map.
#include "storage/columns/LocalMemory.h"

namespace db {

LocalMemory::LocalMemory() { _pools.transform<RegisterColumnAllocator>(_allocators); }

LocalMemory::~LocalMemory() = default;

}  // namespace db

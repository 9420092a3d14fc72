// Construction of the local memory: the pools and their registration in the allocator map.
#include "storage/columns/LocalMemory.h"

namespace db {

namespace {

// Adds the constructed count of each pool to a total, with TypeValueMap::transform.
template <class C, class Pool>
class AddConstructedCount {
public:
    explicit AddConstructedCount(size_t& total) : _total(total) {}
    void operator()(Pool& pool) const { _total += pool.constructedCount(); }

private:
    size_t& _total;
};

}  // namespace

LocalMemory::LocalMemory() { _pools.transform<RegisterColumnAllocator>(_allocators); }

LocalMemory::~LocalMemory() = default;

void LocalMemory::release(Column* column) {
    if (column->getKind() == ColumnVector<std::string>::kindCode) {
        _textSpares.giveBack(static_cast<ColumnVector<std::string>*>(column)->getValues());
    }
    _allocators.at(column->getKind()).release(column);
}

size_t LocalMemory::constructedColumnCount() {
    size_t total = 0;
    _pools.transform<AddConstructedCount>(total);
    return total;
}

}  // namespace db

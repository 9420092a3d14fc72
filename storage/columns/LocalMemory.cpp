// Construction of the local memory and the release of columns to their pools.
#include "storage/columns/LocalMemory.h"

#include <malloc.h>

#include <tuple>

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

// Gives the storage of `column` to `storage` when the column is a vector of T.
template <class T>
void giveBackIfOfClass(Column* column, ReleasedStorage<T>& storage) {
    if (column->getKind() == ColumnVector<T>::kindCode) {
        storage.giveBack(static_cast<ColumnVector<T>*>(column)->getValues());
    }
}

}  // namespace

LocalMemory::LocalMemory() { _pools.transform<RegisterColumnAllocator>(_allocators); }

LocalMemory::~LocalMemory() = default;

void LocalMemory::release(Column* column) {
    if (column->getKind() == ColumnVector<std::string>::kindCode) {
        _textSpares.giveBack(static_cast<ColumnVector<std::string>*>(column)->getValues());
    }
    std::apply([column](auto&... storages) { (giveBackIfOfClass(column, storages), ...); }, _releasedStorage);
    _allocators.at(column->getKind()).release(column);
}

void LocalMemory::setReuseCapBytes(size_t bytes) {
    _storageRecycler->setCapBytes(bytes);
    if (reusableBytes() > bytes) {
        releaseClaimed();
    }
}

void LocalMemory::releaseReusable() noexcept {
    releaseClaimed();
    _storageRecycler->freeSpares();
    // Freed blocks below the top of the C allocator's heap stay mapped: once a large block was
    // freed the allocator serves large requests from its heap instead of mapping them apart, and the
    // text buffers are small blocks all over it. Trimming hands their pages back to the system.
    malloc_trim(0);
}

void LocalMemory::releaseClaimed() noexcept {
    _textSpares.free();
    std::apply([](auto&... storages) { (storages.free(), ...); }, _releasedStorage);
}

size_t LocalMemory::constructedColumnCount() {
    size_t total = 0;
    _pools.transform<AddConstructedCount>(total);
    return total;
}

}  // namespace db

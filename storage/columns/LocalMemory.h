// db::LocalMemory: owns one pool per column class, the allocator map, the two list buffers, the
// spare text buffers, the storage of released nullable number columns and a share of the storage
// recycler.
// Every column of a client lives here until the LocalMemory is destroyed; a released column's
// values are freed (the buffers of its texts kept as spares) and the object is reused by a later
// allocation of its class. What is kept for reuse (the recycler's spares, the text spares, the
// released storage) is bounded together by the recycler's cap, and freed by releaseReusable().
#pragma once

#include "storage/columns/ColumnAllocatorMap.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/ListByteBuffer.h"
#include "storage/columns/ListElementViewBuffer.h"
#include "storage/columns/MemoryPool.h"
#include "storage/columns/ReleasedStorage.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/columns/TextSpares.h"
#include "storage/columns/TypeValueMap.h"

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

namespace db {

namespace detail {

template <class List>
struct PoolsOf;

template <class... Cs>
struct PoolsOf<TypeList<Cs...>> {
    using type = TypeValueMap<TypeValueMapPair<Cs, MemoryPool<Cs>>...>;
};

}  // namespace detail

// One MemoryPool<C> per column class C, in the order of AllColumnTypes.
using ColumnPools = typename detail::PoolsOf<AllColumnTypes>::type;

class LocalMemory {
public:
    // Builds every pool (each makes its first block), the allocator map and the list buffers,
    // then registers one allocator per pool. A failure destroys what was built.
    LocalMemory();
    // Destroys the view buffer, the byte buffer, the allocator map, then the pools with all columns.
    ~LocalMemory();
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    ColumnPools& pools() { return _pools; }
    // The pool of column class C, chosen at compile time.
    template <class C>
    MemoryPool<C>& pool() {
        return _pools.template get<C>();
    }
    ColumnAllocatorMap& allocators() { return _allocators; }
    // Returns a column of any class to its pool (ColumnAllocator::release); a text column's
    // buffers go to the text spares first, a nullable number column's storage to its released
    // storage.
    void release(Column* column);
    // Column objects made by all pools so far; reused ones are not counted again.
    size_t constructedColumnCount();
    ListByteBuffer<4096>& listByteBuffer() { return _listByteBuffer; }
    ListElementViewBuffer<4096>& listElementViewBuffer() { return _listElementViewBuffer; }
    TextSpares& textSpares() { return _textSpares; }
    // The nullable number values whose released storage is kept.
    template <class T>
    static constexpr bool keepsReleasedStorage = std::is_same_v<T, std::optional<long>> ||
                                                 std::is_same_v<T, std::optional<unsigned long>> ||
                                                 std::is_same_v<T, std::optional<double>>;
    template <class T>
        requires keepsReleasedStorage<T>
    ReleasedStorage<T>& releasedStorage() {
        return std::get<ReleasedStorage<T>>(_releasedStorage);
    }
    // Spare storage of large results, shared with the results that give it back (and may outlive
    // this memory).
    const std::shared_ptr<StorageRecycler>& storageRecycler() const { return _storageRecycler; }

    // The cap of what is kept for reuse; lowering it frees the recycler's spares beyond it, largest
    // first, then, if still beyond, the text spares and released storage.
    void setReuseCapBytes(size_t bytes);
    size_t reuseCapBytes() const { return _storageRecycler->capBytes(); }
    // All that is kept for reuse, at most the cap.
    size_t reusableBytes() const { return _storageRecycler->keptBytes(); }
    // Frees all that is kept for reuse and gives the C allocator's free pages back to the system.
    // Storage that live arrays own is given back (and kept, up to the cap) when they are released.
    void releaseReusable() noexcept;

private:
    // Frees the text spares and the released storage.
    void releaseClaimed() noexcept;

    ColumnPools _pools;
    ColumnAllocatorMap _allocators;
    ListByteBuffer<4096> _listByteBuffer;
    ListElementViewBuffer<4096> _listElementViewBuffer;
    std::shared_ptr<StorageRecycler> _storageRecycler = std::make_shared<StorageRecycler>();
    TextSpares _textSpares{_storageRecycler.get()};
    std::tuple<ReleasedStorage<std::optional<long>>, ReleasedStorage<std::optional<unsigned long>>,
               ReleasedStorage<std::optional<double>>>
        _releasedStorage{_storageRecycler.get(), _storageRecycler.get(), _storageRecycler.get()};
};

}  // namespace db

// Memory pools, the type-value map and the local memory that owns every column.
#include "storage/columns/LocalMemory.h"
#include "storage/columns/MemoryPool.h"
#include "storage/columns/TypeValueMap.h"
#include "tests/cpp/HeapAllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace db;

TEST(MemoryPool, SuccessiveObjectsAreAdjacent) {
    MemoryPool<ColumnVector<double>> pool;
    ColumnVector<double>* first = pool.alloc();
    ColumnVector<double>* second = pool.alloc();
    // Pointer arithmetic in units of the object: the second column must start exactly where the
    // first one ends.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(second->size(), 0u);
}

TEST(MemoryPool, OneObjectMoreThanABlockMakesOneBlockAndMovesNothing) {
    using C = ColumnVector<long>;
    MemoryPool<C> pool;
    std::vector<C*> firstBlock;
    for (size_t i = 0; i < MemoryPool<C>::firstBlockCapacity; ++i) {
        firstBlock.push_back(pool.alloc());
    }
    // These values are read back at the end, to show that adding a block left the objects of the
    // first one in place.
    firstBlock.front()->getValues() = {1, 2, 3};
    EXPECT_EQ(pool.blockCount(), 1u);
    C* extra = pool.alloc();
    EXPECT_EQ(pool.blockCount(), 2u);
    // The block fills up exactly, so the extra object must lie outside the address range from its
    // first to its last object.
    EXPECT_TRUE(extra < firstBlock.front() || extra > firstBlock.back());
    for (size_t i = 1; i < firstBlock.size(); ++i) {
        ASSERT_EQ(firstBlock[i], firstBlock[i - 1] + 1);
    }
    EXPECT_EQ(firstBlock.front()->getValues(), (std::vector<long>{1, 2, 3}));
}

TEST(MemoryPool, BlocksStartAtFourKibAndDoubleUpToEightMib) {
    using C = ColumnVector<long>;
    using Pool = MemoryPool<C>;
    EXPECT_EQ(Pool::blockCapacity, 8388608 / sizeof(C));
    EXPECT_EQ(Pool::firstBlockCapacity, 4096 / sizeof(C));
    EXPECT_EQ(Pool::blockCapacityAt(0), Pool::firstBlockCapacity);
    EXPECT_EQ(Pool::blockCapacityAt(1), 2 * Pool::firstBlockCapacity);
    // Capacities are rounded down, so eleven doublings can fall short of the cap. With 40-byte
    // objects, for example, 4096 / 40 = 102 and 102 * 2048 = 208896, below 8388608 / 40 = 209715.
    // The twelfth doubling would pass the cap and is held to it.
    EXPECT_LT(Pool::blockCapacityAt(11), Pool::blockCapacity);
    EXPECT_EQ(Pool::blockCapacityAt(12), Pool::blockCapacity);
    EXPECT_EQ(Pool::blockCapacityAt(40), Pool::blockCapacity);
    // An object larger than 4 KiB still gets a block of its own.
    using Large = std::array<char, 8192>;
    EXPECT_EQ(MemoryPool<Large>::firstBlockCapacity, 1u);
}

TEST(MemoryPool, ObjectsOfEveryBlockSizeKeepTheirPlaces) {
    using C = ColumnVector<long>;
    MemoryPool<C> pool;
    std::vector<C*> objects;
    size_t expectedBlocks = 0;
    size_t filled = 0;
    // Thirteen blocks cover indexes 0 to 12, so the run goes from the smallest block to the first
    // one at the capped size. Each pass fills exactly one block, and the block count is checked at
    // that point.
    while (expectedBlocks < 13) {
        filled += MemoryPool<C>::blockCapacityAt(expectedBlocks++);
        while (objects.size() < filled) {
            objects.push_back(pool.alloc());
            // The pointer is already in the list when its value is stored, so object i holds i +
            // 1, which the last loop relies on.
            objects.back()->getValues().push_back(static_cast<long>(objects.size()));
        }
        ASSERT_EQ(pool.blockCount(), expectedBlocks);
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        ASSERT_EQ(objects[i]->getValues(), (std::vector<long>{static_cast<long>(i + 1)}));
    }
}

// The allocations that making one block of the pool of C costs.
template <class C>
size_t blockAllocations() {
    MemoryPool<C> pool;
    // Counting starts once the pool exists, so whatever its construction allocates is left out and
    // only allocBlock is measured.
    const test::HeapAllocationCounter counter;
    pool.allocBlock();
    return counter.allocations();
}

TEST(MemoryPool, AllocatingReleasingAndReusingColumnsAllocatesNothingButBlocks) {
    using C = ColumnVector<long>;
    constexpr size_t count = MemoryPool<C>::firstBlockCapacity;
    const size_t perBlock = blockAllocations<C>();
    // If the counter saw nothing at all, the check for zero allocations below would pass without
    // proving anything.
    ASSERT_GT(perBlock, 0u);
    MemoryPool<C> pool;
    std::vector<C*> objects;
    // Room for every pointer, including the one added after the block is full; otherwise growth of
    // this vector would be counted as allocations of the pool.
    objects.reserve(count + 1);
    {
        const test::HeapAllocationCounter counter;
        for (size_t i = 0; i < count; ++i) {
            objects.push_back(pool.alloc());
        }
        for (C* object : objects) {
            pool.release(object);
        }
        // The second round has to use up exactly the released objects: the constructed count stays
        // at one block's worth and the released count returns to zero.
        for (size_t i = 0; i < count; ++i) {
            pool.alloc();
        }
        EXPECT_EQ(counter.allocations(), 0u);
        EXPECT_EQ(pool.constructedCount(), count);
        EXPECT_EQ(pool.releasedCount(), 0u);
    }
    const test::HeapAllocationCounter counter;
    // The block is full and no released object is left, so this call has to make the second block.
    // It may cost only what blockAllocations measured for one block.
    objects.push_back(pool.alloc());
    EXPECT_EQ(pool.blockCount(), 2u);
    EXPECT_EQ(counter.allocations(), perBlock);
}

TEST(MemoryPool, AllocationReachesABlockMadeAhead) {
    using C = ColumnMask;
    MemoryPool<C> pool;
    pool.allocBlock();
    pool.allocBlock();
    // The <= is deliberate: it makes one object more than the first block holds, so the last one
    // must come from a block made ahead and not from a new one.
    for (size_t i = 0; i <= MemoryPool<C>::firstBlockCapacity; ++i) {
        pool.alloc();
    }
    EXPECT_EQ(pool.blockCount(), 3u);
}

struct Counted {
    static inline std::vector<int> destroyed;
    static inline int created = 0;
    // Ids follow the order of construction, so the list of destroyed ids shows directly in which
    // order the pool tears its objects down.
    Counted() : id(created++) {}
    ~Counted() { destroyed.push_back(id); }
    int id;
    // Pads the object to exactly 4 MiB, so a block at the 8 MiB cap holds two of them and the
    // first block, sized for 4 KiB, still holds one.
    char padding[4 * 1024 * 1024 - sizeof(int)];
};

TEST(MemoryPool, DestroysEveryObjectFrontToBack) {
    // Both statics outlive a single run of the test, so they are reset to make the ids start at 0
    // again.
    Counted::destroyed.clear();
    Counted::created = 0;
    {
        MemoryPool<Counted> pool;
        ASSERT_EQ(MemoryPool<Counted>::blockCapacity, 2u);
        ASSERT_EQ(MemoryPool<Counted>::firstBlockCapacity, 1u);
        // Blocks of 1, 2 and 2 objects.
        for (int i = 0; i < 5; ++i) {
            pool.alloc();
        }
        EXPECT_EQ(pool.blockCount(), 3u);
    }
    EXPECT_EQ(Counted::destroyed, (std::vector<int>{0, 1, 2, 3, 4}));
}

template <class K, class V>
struct RecordKey {
    explicit RecordKey(std::vector<std::string>& seen) : _seen(seen) {}
    // All values in the test are ints, so the size of K is what shows which key type the value was
    // visited with.
    void operator()(V& value) { _seen.push_back(std::to_string(sizeof(K)) + ":" + std::to_string(value)); }
    std::vector<std::string>& _seen;
};

TEST(TypeValueMap, GetReachesEachValueAndTransformVisitsInOrder) {
    TypeValueMap<TypeValueMapPair<char, int>, TypeValueMapPair<long, int>, TypeValueMapPair<short, int>> map;
    map.get<char>() = 1;
    map.get<long>() = 2;
    map.get<short>() = 3;
    std::vector<std::string> seen;
    map.transform<RecordKey>(seen);
    // The order is that of the pairs in the map's type, not of the key sizes: char, long, short
    // give 1, 8, 2 where long has 8 bytes.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "8:2", "2:3"}));
}

TEST(LocalMemory, PoolsAreChosenByClass) {
    auto memory = std::make_unique<LocalMemory>();
    auto* strings = memory->pool<ColumnVector<std::string>>().alloc();
    // Goes through pools().get instead of the pool shortcut used one line above, so both ways of
    // reaching a pool are exercised.
    auto* nulls = memory->pools().get<ColumnConst<PropertyNull>>().alloc();
    EXPECT_EQ(strings->getKind(), 0x115);
    EXPECT_EQ(nulls->size(), 1u);
    EXPECT_EQ(memory->listByteBuffer().head()->capacity, 4096u);
    EXPECT_EQ(memory->listElementViewBuffer().head()->capacity, 4096u);
}

TEST(LocalMemory, DestructionFreesTheContentsOfEveryColumn) {
    // The sanitizer build reports a leak if any column's contents survive.
    auto memory = std::make_unique<LocalMemory>();
    // A string of 100 characters is too long to be stored inside the string object, so each of the
    // three owns heap memory that would show up as a leak.
    memory->pool<ColumnVector<std::string>>().alloc()->getValues().assign(3, std::string(100, 'x'));
    EntityList entities;
    entities.getEntries().resize(10);
    memory->pool<ColumnVector<EntityList>>().alloc()->getValues().push_back(entities);
    memory->pool<ColumnVector<std::vector<ID<unsigned long, 0>>>>().alloc()->getValues().resize(5,
                                                                                                 {ID<unsigned long, 0>(1)});
    memory->pool<ColumnConst<std::optional<std::string>>>().alloc()->set(std::string(200, 'y'));
    // The map returns the base class, and the cast is right only because 0x30C is the code of
    // exactly this ColumnSet.
    auto* set = static_cast<ColumnSet<ID<unsigned long, 1>>*>(memory->allocators().at(0x30C).allocate());
    set->getValues().insert(ID<unsigned long, 1>(3));
    auto* table = memory->pool<ColumnStringTable>().alloc();
    std::vector<std::string> headers = {"h"};
    table->setHeaders(headers);
    // The table receives a pointer to a column from the same memory, so destruction has to cope
    // with one pooled column referring to another.
    table->getColumns().push_back(memory->pool<ColumnVector<std::string>>().alloc());
    // Destroys the memory explicitly while the test is still running; no column is released by
    // hand before that.
    memory.reset();
}

}  // namespace

// Spare storage of released results: what is kept, which spare serves a request, and the bound.
#include "storage/columns/StorageRecycler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using db::StorageRecycler;

constexpr size_t hugePageLongs = db::hugePageBytes / sizeof(long);
constexpr size_t minSpareLongs = StorageRecycler::minSpareBytes / sizeof(long);

std::vector<long> storageOf(size_t capacity) {
    std::vector<long> values;
    values.reserve(capacity);
    return values;
}

TEST(StorageRecycler, GivenBackStorageServesTheNextRequestWithTheValuesCopiedIn) {
    StorageRecycler recycler;
    std::vector<long> spare = storageOf(2 * hugePageLongs);
    spare.assign(10, -1);
    const long* place = spare.data();
    recycler.giveBack(std::move(spare));
    EXPECT_EQ(recycler.spareBytes(), 2 * db::hugePageBytes);

    std::vector<long> values(100);
    std::iota(values.begin(), values.end(), 0);
    ASSERT_TRUE(recycler.takeSpare(values, 2 * hugePageLongs));
    EXPECT_EQ(values.data(), place);
    EXPECT_EQ(values.size(), 100u);
    EXPECT_EQ(values[99], 99);
    EXPECT_EQ(recycler.spareCount(), 0u);
    EXPECT_EQ(recycler.spareBytes(), 0u);
    EXPECT_FALSE(recycler.takeSpare(values, 2 * hugePageLongs)) << "a spare serves once";
}

TEST(StorageRecycler, SmallStorageIsNeitherKeptNorHandedOut) {
    StorageRecycler recycler;
    recycler.giveBack(storageOf(minSpareLongs - 1));
    EXPECT_EQ(recycler.spareCount(), 0u);
    recycler.giveBack(storageOf(4 * minSpareLongs));
    std::vector<long> values;
    EXPECT_FALSE(recycler.takeSpare(values, minSpareLongs - 1));
    EXPECT_EQ(values.capacity(), 0u);
}

TEST(StorageRecycler, TheSmallestFittingSpareOfTheSameTypeServes) {
    StorageRecycler recycler;
    recycler.giveBack(storageOf(16 * hugePageLongs));
    recycler.giveBack(storageOf(3 * hugePageLongs));
    recycler.giveBack(storageOf(2 * hugePageLongs));
    std::vector<double> doubles;
    EXPECT_FALSE(recycler.takeSpare(doubles, 2 * hugePageLongs)) << "spares are kept per element type";

    struct Case {
        size_t request;
        size_t capacity;  // 0: no spare fits
    };
    // 16 huge pages is more than four times a request of 3, so that spare waits for a larger one.
    for (const Case c : {Case{3 * hugePageLongs, 3 * hugePageLongs}, Case{3 * hugePageLongs, 0},
                         Case{4 * hugePageLongs, 16 * hugePageLongs}, Case{hugePageLongs, 2 * hugePageLongs}}) {
        std::vector<long> values;
        EXPECT_EQ(recycler.takeSpare(values, c.request), c.capacity != 0) << c.request;
        EXPECT_EQ(values.capacity(), c.capacity) << c.request;
    }
}

TEST(StorageRecycler, StorageBeyondTheBoundIsFreed) {
    StorageRecycler recycler;
    const size_t half = StorageRecycler::maxSpareBytes / 2 / sizeof(float);
    std::vector<float> first;
    first.reserve(half);
    std::vector<float> second;
    second.reserve(half + 1);
    recycler.giveBack(std::move(first));
    recycler.giveBack(std::move(second));
    EXPECT_EQ(recycler.spareCount(), 1u);
    EXPECT_EQ(recycler.spareBytes(), StorageRecycler::maxSpareBytes / 2);
}

}  // namespace

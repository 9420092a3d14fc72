// Spare storage of released results: what is kept, which spare serves a request, and the bound.
#include "storage/columns/StorageRecycler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using db::StorageRecycler;

// Vector capacity is counted in elements, so the byte sizes are converted to longs here.
constexpr size_t hugePageLongs = db::hugePageBytes / sizeof(long);
constexpr size_t minSpareLongs = StorageRecycler::minSpareBytes / sizeof(long);

// The vector is returned without a copy, which matters because a copy of an empty vector would not
// keep the reserved capacity.
std::vector<long> storageOf(size_t capacity) {
    std::vector<long> values;
    values.reserve(capacity);
    return values;
}

TEST(StorageRecycler, GivenBackStorageServesTheNextRequestWithTheValuesCopiedIn) {
    StorageRecycler recycler;
    std::vector<long> spare = storageOf(2 * hugePageLongs);
    // Ten old values of -1 stay in the storage, so leftovers would show up in the size and value
    // checks below. They fit the reserved capacity, so the address stays the same.
    spare.assign(10, -1);
    const long* place = spare.data();
    recycler.giveBack(std::move(spare));
    EXPECT_EQ(recycler.spareBytes(), 2 * db::hugePageBytes);

    std::vector<long> values(100);
    std::iota(values.begin(), values.end(), 0);
    // The vector already holds 100 values in storage of its own. Taking the spare must move it to
    // the old address and carry those values over, with the size still 100 and not the spare's 10.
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
    // One long under the minimum is enough for the storage to be freed at once.
    recycler.giveBack(storageOf(minSpareLongs - 1));
    EXPECT_EQ(recycler.spareCount(), 0u);
    recycler.giveBack(storageOf(4 * minSpareLongs));
    std::vector<long> values;
    // This request is one long under the minimum. A refused request leaves the vector as it was,
    // here without storage, so the caller still has to allocate.
    EXPECT_FALSE(recycler.takeSpare(values, minSpareLongs - 1));
    EXPECT_EQ(values.capacity(), 0u);
}

TEST(StorageRecycler, TheSmallestFittingSpareOfTheSameTypeServes) {
    StorageRecycler recycler;
    // The largest is given back first and the smallest last, so neither the oldest nor the newest
    // spare is the right answer to a request of 3 pages.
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
        // The cases depend on their order, because each success uses up a spare. The first request
        // of 3 takes the 3, the second finds only 16 and 2 and gets nothing, 4 takes the 16, which
        // is exactly four times its size, and 1 takes the 2.
        EXPECT_EQ(recycler.takeSpare(values, c.request), c.capacity != 0) << c.request;
        EXPECT_EQ(values.capacity(), c.capacity) << c.request;
    }
}

TEST(StorageRecycler, StorageBeyondTheCapIsFreed) {
    StorageRecycler recycler;
    EXPECT_EQ(recycler.capBytes(), StorageRecycler::defaultCapBytes);
    constexpr size_t cap = 8 * StorageRecycler::minSpareBytes;
    recycler.setCapBytes(cap);
    const size_t half = cap / 2 / sizeof(float);
    std::vector<float> first;
    first.reserve(half);
    std::vector<float> second;
    // One float more than half the cap: either vector fits alone, but together they pass the cap
    // by 4 bytes.
    second.reserve(half + 1);
    recycler.giveBack(std::move(first));
    // The newcomer is the one freed. A spare already kept is not pushed out to make room for it.
    recycler.giveBack(std::move(second));
    EXPECT_EQ(recycler.spareCount(), 1u);
    EXPECT_EQ(recycler.spareBytes(), cap / 2);
}

TEST(StorageRecycler, ClaimsAndSparesShareTheCap) {
    StorageRecycler recycler;
    constexpr size_t mib = StorageRecycler::minSpareBytes;
    recycler.setCapBytes(4 * mib);
    EXPECT_TRUE(recycler.claim(2 * mib));
    // 2 + 3 MiB would pass the cap of 4. The refused claim must leave no trace, or the spare of 3
    // MiB given back after the unclaim below would not fit either.
    EXPECT_FALSE(recycler.claim(3 * mib));
    std::vector<double> spare;
    spare.reserve(3 * mib / sizeof(double));
    // The claim of 2 MiB leaves room for only 2, so a spare of 3 is freed rather than kept.
    recycler.giveBack(std::move(spare));
    EXPECT_EQ(recycler.spareCount(), 0u);
    recycler.unclaim(2 * mib);
    std::vector<double> again;
    again.reserve(3 * mib / sizeof(double));
    recycler.giveBack(std::move(again));
    EXPECT_EQ(recycler.spareCount(), 1u);
    EXPECT_FALSE(recycler.claim(2 * mib));
    // 3 MiB of spares plus 1 MiB claimed fills the cap exactly, which is still allowed; the 2 MiB
    // tried before would have made 5.
    EXPECT_TRUE(recycler.claim(mib));
    EXPECT_EQ(recycler.keptBytes(), 4 * mib);
}

TEST(StorageRecycler, ALowerCapFreesTheLargestSparesFirstAndFreeSparesFreesAll) {
    StorageRecycler recycler;
    constexpr size_t mib = StorageRecycler::minSpareBytes;
    for (const size_t mibs : {1, 4, 2}) {
        std::vector<long> longs;
        longs.reserve(mibs * mib / sizeof(long));
        recycler.giveBack(std::move(longs));
    }
    // A spare of another element type counts towards the same total and takes its turn by size.
    // Going from 10 MiB to a cap of 5, freeing the 4 leaves 6, still too much, so the 3 of chars
    // goes next. Freeing longs alone would have left 1 + 3 = 4 MiB instead.
    std::vector<char> bytes;
    bytes.reserve(3 * mib);
    recycler.giveBack(std::move(bytes));
    ASSERT_EQ(recycler.spareBytes(), 10 * mib);
    recycler.setCapBytes(5 * mib);
    // The 4 MiB and 3 MiB spares go; 1 and 2 MiB stay.
    EXPECT_EQ(recycler.spareBytes(), 3 * mib);
    EXPECT_EQ(recycler.spareCount(), 2u);
    recycler.freeSpares();
    EXPECT_EQ(recycler.spareBytes(), 0u);
    EXPECT_EQ(recycler.spareCount(), 0u);
}

}  // namespace

// Tests of released storage: the largest storage of a released column serves the next column of
// its class, which decodes its values into it.
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/ReleasedStorage.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/DecodeRig.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using db::ColumnVector;
using db::LocalMemory;
using db::ReleasedStorage;

// Checks how a vector's storage passes from a released column to a later one. giveBack empties the
// vector it gets and keeps the larger storage, and take hands that storage to an empty vector,
// leaving nothing behind. A recycler can cap the bytes kept, and its count must follow each
// hand-over. The last test takes the same path through LocalMemory and the decoder.
TEST(ReleasedStorage, TheLargestStorageIsKeptAndOnlyAnEmptyVectorTakesIt) {
    ReleasedStorage<long> released;
    std::vector<long> large(1000, 7);
    const long* largeStorage = large.data();
    released.giveBack(large);
    EXPECT_TRUE(large.empty());
    std::vector<long> small(10, 8);
    released.giveBack(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(released.capacity(), 1000u);

    std::vector<long> filled = {1};
    released.take(filled);
    EXPECT_EQ(filled, std::vector<long>{1});
    std::vector<long> empty;
    released.take(empty);
    EXPECT_EQ(empty.data(), largeStorage);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(released.capacity(), 0u);
}

TEST(ReleasedStorage, KeepsOnlyWhatTheRecyclersCapLetsItClaim) {
    db::StorageRecycler recycler;
    constexpr size_t mib = db::StorageRecycler::minSpareBytes;
    recycler.setCapBytes(mib);
    ReleasedStorage<long> released(&recycler);
    // Twice the cap, so the storage is not kept and the recycler counts nothing for it.
    std::vector<long> tooLarge(2 * mib / sizeof(long));
    released.giveBack(tooLarge);
    EXPECT_EQ(released.capacity(), 0u);
    EXPECT_EQ(recycler.keptBytes(), 0u);

    recycler.setCapBytes(4 * mib);
    std::vector<long> fits(2 * mib / sizeof(long));
    released.giveBack(fits);
    EXPECT_EQ(recycler.keptBytes(), 2 * mib);
    // Keeping both would need 2 + 3 = 5 units against a cap of 4. The larger storage replaces the
    // smaller, so the count becomes 3.
    std::vector<long> larger(3 * mib / sizeof(long));
    released.giveBack(larger);
    EXPECT_EQ(recycler.keptBytes(), 3 * mib);
    std::vector<long> taker;
    released.take(taker);
    EXPECT_EQ(taker.capacity(), 3 * mib / sizeof(long));
    EXPECT_EQ(recycler.keptBytes(), 0u);
    // Storage that was taken can be given back again, and free then drops both the storage and its
    // claim.
    released.giveBack(taker);
    released.free();
    EXPECT_EQ(released.capacity(), 0u);
    EXPECT_EQ(recycler.keptBytes(), 0u);
}

TEST(ReleasedStorage, ANullableColumnDecodesIntoTheStorageOfOneReleasedBefore) {
    LocalMemory mem;
    std::vector<std::optional<long>> values;
    for (long row = 0; row < 3000; ++row) {
        values.push_back(row % 7 == 0 ? std::nullopt : std::optional<long>(row * 1000003));
    }
    auto* released = mem.pool<ColumnVector<std::optional<long>>>().alloc();
    // Capacity 4000 exceeds the 3000 rows to come, so decoding need not reallocate. The old rows
    // are all present with value 5, so a null that failed to overwrite one would show.
    released->getValues().assign(4000, 5L);
    const std::optional<long>* kept = released->getValues().data();
    mem.release(released);
    EXPECT_EQ(mem.releasedStorage<std::optional<long>>().capacity(), 4000u);

    // The sent column comes from a separate memory; allocated from mem, it could take the kept
    // storage before the decoder does.
    LocalMemory source;
    auto* column = source.pool<ColumnVector<std::optional<long>>>().alloc();
    column->getValues() = values;
    net::proto::test::DecodeRig rig(mem);
    rig.schema(net::proto::test::schemaPayload({{1, 1, "o"}}));
    rig.data(net::proto::test::batchStream({column}));
    const auto& decoded = rig.column<ColumnVector<std::optional<long>>>(0).getValues();
    EXPECT_EQ(decoded, values);
    // The same address proves reuse; equal values alone would also pass with new storage.
    EXPECT_EQ(decoded.data(), kept);
}

}  // namespace

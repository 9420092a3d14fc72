// Tests of the embedding arena: block sizes, placement of runs and stability of spans.
#include "net/korvel_proto_common/EmbeddingBuffer.h"

#include "storage/columns/StorageRecycler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <numeric>
#include <vector>

namespace net::proto {
namespace {

// These tests pin where the arena places runs of floats: back to back in the last block, or at the
// start of another block when the rest is too small. They compare raw addresses, and call
// ensureCapacity(0) to look at the last block without adding one. Clearing turns blocks into
// spares that later requests reuse, while taking blocks hands them to the caller for good. The
// literal size is kept apart from the class constant so that a change of the constant is noticed.
constexpr size_t blockFloats = 262144;

TEST(EmbeddingBuffer, MinimumBlockIsOneMebiFloats) {
    // With 4-byte floats this is 1 MiB per block.
    EXPECT_EQ(EmbeddingBuffer::minBlockFloats, blockFloats);
}

TEST(EmbeddingBuffer, SmallRunsLieBackToBackInTheFirstBlock) {
    EmbeddingBuffer buf;
    float* first = buf.alloc(3);
    EXPECT_EQ(buf.blockCount(), 1u);
    const std::vector<float>* block = buf.ensureCapacity(0);
    EXPECT_EQ(block->capacity(), blockFloats);
    EXPECT_EQ(first, block->data());
    EXPECT_EQ(buf.alloc(5), first + 3);
    EXPECT_EQ(buf.blockCount(), 1u);
}

TEST(EmbeddingBuffer, ARequestThatDoesNotFitStartsANewBlock) {
    struct Case {
        size_t first;
        size_t second;
        size_t firstBlockCapacity;
        size_t secondBlockCapacity;
    };
    const Case cases[] = {
        {blockFloats, 1, blockFloats, blockFloats},  // first block filled exactly
        {300000, 1, 300000, blockFloats},            // oversize request: block of its own size
        {blockFloats - 10, 11, blockFloats, blockFloats},  // 10 floats left over, 11 wanted
    };
    for (const Case& c : cases) {
        EmbeddingBuffer buf;
        float* first = buf.alloc(c.first);
        EXPECT_EQ(buf.ensureCapacity(0)->capacity(), c.firstBlockCapacity);
        float* second = buf.alloc(c.second);
        EXPECT_EQ(buf.blockCount(), 2u);
        const std::vector<float>* last = buf.ensureCapacity(0);
        EXPECT_EQ(last->capacity(), c.secondBlockCapacity);
        EXPECT_EQ(second, last->data());
        // The second run must not continue directly behind the first, which would be past the
        // first block's end in the exactly filled cases.
        EXPECT_NE(second, first + c.first);
    }
}

TEST(EmbeddingBuffer, TenFloatsLeftInABlockAreNeverHandedOut) {
    EmbeddingBuffer buf;
    float* first = buf.alloc(blockFloats - 10);
    float* eleven = buf.alloc(11);
    EXPECT_EQ(buf.blockCount(), 2u);
    // Only the last block serves requests, even one that the first block could still hold.
    EXPECT_EQ(buf.alloc(10), eleven + 11);
    EXPECT_EQ(buf.blockCount(), 2u);
    EXPECT_NE(eleven, first + blockFloats - 10);
}

TEST(EmbeddingBuffer, ZeroFloatsMarkTheCurrentPosition) {
    EmbeddingBuffer buf;
    // Even a request for nothing creates a block in an empty arena, so the returned pointer is a
    // real position.
    float* start = buf.alloc(0);
    EXPECT_EQ(buf.blockCount(), 1u);
    EXPECT_EQ(start, buf.ensureCapacity(0)->data());
    buf.alloc(7);
    EXPECT_EQ(buf.alloc(0), start + 7);
}

TEST(EmbeddingBuffer, HandedOutFloatsReadZeroUntilWritten) {
    EmbeddingBuffer buf;
    // The source vector dies at the end of this statement, so its floats must have been copied.
    // Its nines also make the zeros of the next run distinguishable.
    buf.alloc(std::vector<float>(4, 9.0f).data(), 4);
    const std::span<const float> zeros = buf.getSpan(buf.alloc(6), 6);
    for (float f : zeros) {
        EXPECT_EQ(f, 0.0f);
    }
}

TEST(EmbeddingBuffer, SpansStayValidThroughLaterAllocationsUntilClear) {
    EmbeddingBuffer buf;
    const std::vector<float> values = {1.5f, -2.0f, 3.25f};
    const std::span<const float> kept = buf.alloc(values.data(), values.size());
    float* filled = buf.alloc(2);
    filled[0] = 7.0f;
    filled[1] = 8.0f;
    const std::span<const float> keptFilled = buf.getSpan(filled, 2);
    std::vector<float> batch(1000);
    std::iota(batch.begin(), batch.end(), 0.0f);
    // A million floats at about 262 runs per block force several new blocks. If growth moved older
    // blocks, the two spans taken above would dangle.
    for (int i = 0; i < 1000; ++i) {
        buf.alloc(batch.data(), batch.size());
    }
    EXPECT_GT(buf.blockCount(), 1u);
    EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), values);
    EXPECT_EQ(std::vector<float>(keptFilled.begin(), keptFilled.end()),
              (std::vector<float>{7.0f, 8.0f}));
    buf.clear();
    EXPECT_EQ(buf.blockCount(), 0u);
}

TEST(EmbeddingBuffer, ClearedBlocksAreReusedAndHandOutZeros) {
    EmbeddingBuffer buf;
    float* first = buf.alloc(EmbeddingBuffer::minBlockFloats);
    std::fill_n(first, EmbeddingBuffer::minBlockFloats, 5.0f);
    // This does not fit behind the full first block, so there are two blocks, of 262144 and 400000
    // floats, when clear() makes spares of them.
    buf.alloc(400000);
    buf.clear();
    EXPECT_EQ(buf.blockCount(), 0u);
    EXPECT_EQ(buf.spareBlockCount(), 2u);

    // A request larger than the small spare takes the large one; the small one serves the next.
    float* large = buf.alloc(300000);
    // The large spare has 100000 floats left after the request above, too few for this one, so the
    // small spare is brought in.
    float* small = buf.alloc(EmbeddingBuffer::minBlockFloats);
    EXPECT_EQ(buf.spareBlockCount(), 0u);
    EXPECT_EQ(small, first);
    EXPECT_NE(large, first);
    // The block was filled with 5.0 before clear(), so zeros here prove that reuse wipes old
    // contents.
    EXPECT_EQ(std::count(small, small + EmbeddingBuffer::minBlockFloats, 0.0f),
              static_cast<long>(EmbeddingBuffer::minBlockFloats));
    // A request no spare can hold gets a new block of its own size.
    buf.clear();
    // 500000 exceeds both spares, which therefore stay in reserve.
    EXPECT_EQ(buf.ensureCapacity(500000)->capacity(), 500000u);
    EXPECT_EQ(buf.spareBlockCount(), 2u);
}

TEST(EmbeddingBuffer, CopiedRunsHoldTheSourceFloats) {
    EmbeddingBuffer buf;
    const std::vector<float> src = {0.5f, 1.0f};
    const std::span<const float> a = buf.alloc(src.data(), src.size());
    const std::span<const float> b = buf.alloc(src.data(), 0);
    EXPECT_EQ(std::vector<float>(a.begin(), a.end()), src);
    EXPECT_EQ(b.size(), 0u);
    // An empty copy still marks the current position, just behind the two floats of a.
    EXPECT_EQ(b.data(), a.data() + 2);
}

TEST(EmbeddingBuffer, TakenBlocksKeepTheirRunsAndAreNeverUsedAgain) {
    EmbeddingBuffer buf;
    const float values[] = {1.5f, 2.5f};
    const std::span<const float> run = buf.alloc(values, 2);
    std::vector<std::vector<float>> taken = buf.takeBlocks();
    ASSERT_EQ(taken.size(), 1u);
    // Moving a vector keeps its heap storage, so spans into a taken block stay valid for as long
    // as the caller keeps that vector.
    EXPECT_EQ(run.data(), taken[0].data());
    EXPECT_EQ(buf.blockCount(), 0u);
    buf.clear();
    EXPECT_EQ(buf.spareBlockCount(), 0u) << "a taken block is no spare";
    const float* next = buf.alloc(2);
    EXPECT_NE(next, taken[0].data());
    EXPECT_EQ(taken[0], (std::vector<float>{1.5f, 2.5f}));
}

TEST(EmbeddingBuffer, NewBlocksComeFromTheRecyclersSpares) {
    db::StorageRecycler recycler;
    std::vector<float> spare;
    spare.reserve(blockFloats);
    // Noted before the move, since the address is the evidence that buf uses this storage and not
    // a new allocation.
    const float* place = spare.data();
    recycler.giveBack(std::move(spare));
    // buf holds the recycler's address; being declared later, it is destroyed first.
    EmbeddingBuffer buf(&recycler);
    EXPECT_EQ(buf.alloc(4), place);
    EXPECT_EQ(recycler.spareCount(), 0u);
}

}  // namespace
}  // namespace net::proto

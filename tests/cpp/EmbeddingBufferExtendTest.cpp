// Tests of lengthening the last run of the embedding arena, as a cut embedding does.
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <vector>

namespace net::proto {
namespace {

TEST(EmbeddingBufferExtendLast, GrowsInPlaceOrMovesWithItsFloats) {
    EmbeddingBuffer buf;
    float* run = buf.alloc(2);
    run[0] = 1;
    run[1] = 2;
    EXPECT_EQ(buf.extendLast(run, 2, 5), run);
    EXPECT_EQ(buf.ensureCapacity(0)->size(), 5u);
    EXPECT_EQ(run[4], 0.0f);

    buf.alloc(EmbeddingBuffer::minBlockFloats - 6);
    float* last = buf.alloc(1);
    last[0] = 7;
    float* moved = buf.extendLast(last, 1, 3);
    EXPECT_EQ(buf.blockCount(), 2u);
    EXPECT_EQ(moved, buf.ensureCapacity(0)->data());
    EXPECT_EQ(std::vector<float>(moved, moved + 3), (std::vector<float>{7, 0, 0}));
    EXPECT_EQ(run[0], 1.0f);  // earlier runs stay where they are

    EXPECT_ASSERTION(buf.extendLast(run, 2, 3),
                     "!_blocks.empty() && p + count == _blocks.back().data() + _blocks.back().size()",
                     "net/korvel_proto_common/EmbeddingBuffer.cpp",
                     "EmbeddingBuffer::extendLast: the run is not the last one handed out");
}

}  // namespace
}  // namespace net::proto

// List byte buffer and element view buffer: packing, chunk growth and stable views.
#include "errors/KorvelException.h"
#include "storage/columns/ListByteBuffer.h"
#include "storage/columns/ListElementViewBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace db;

// Tests two chunked buffers that work as a pair: one packs tagged values as byte records, the
// other stores views that point to those records. Room is reserved before a write; when the tail
// chunk lacks it, a new chunk is linked behind it and the older ones stay in place, which keeps
// earlier views valid. Helpers count the linked chunks and read a value back through its view.
template <class Chunk>
size_t chunkCount(const Chunk* head) {
    size_t count = 0;
    for (; head != nullptr; head = head->next) {
        ++count;
    }
    return count;
}

long readLong(ListElementView view) {
    long value;
    // The value follows a one-byte tag and may be unaligned, so it is copied out instead of read
    // through a cast pointer.
    std::memcpy(&value, view.record + 1, sizeof(value));
    return value;
}

TEST(ListByteBuffer, PacksLongRecordsNineBytesApartAndStartsANewChunkWhenFull) {
    ListByteBuffer<4096> buffer;
    std::vector<ListElementView> views;
    // 455 records of 9 bytes take 4095 of the 4096, so one byte is left and a further record
    // cannot fit.
    for (long i = 0; i < 455; ++i) {
        buffer.reserveContiguous(9);
        views.push_back(buffer.write(ListBufferTypeTag::Int64, i * 1000));
    }
    EXPECT_EQ(views[1].record - views[0].record, 9);
    EXPECT_EQ(buffer.tail()->size, 4095u);
    EXPECT_EQ(chunkCount(buffer.head()), 1u);

    buffer.reserveContiguous(9);
    const ListElementView last = buffer.write(ListBufferTypeTag::Int64, -1L);
    EXPECT_EQ(chunkCount(buffer.head()), 2u);
    EXPECT_EQ(buffer.tail()->capacity, 4096u);
    EXPECT_EQ(last.record, buffer.tail()->data.get());
    EXPECT_EQ(buffer.head()->size, 4095u);
    for (long i = 0; i < 455; ++i) {
        EXPECT_EQ(views[i].record[0], static_cast<uint8_t>(ListBufferTypeTag::Int64));
        EXPECT_EQ(readLong(views[i]), i * 1000);
    }
    EXPECT_EQ(readLong(last), -1);
}

TEST(ListByteBuffer, LargeReservationGetsAChunkOfExactlyItsSize) {
    ListByteBuffer<4096> buffer;
    buffer.reserveContiguous(10000);
    EXPECT_EQ(buffer.tail()->capacity, 10000u);
    EXPECT_EQ(buffer.allocateNextChunk(17)->capacity, 17u);
    EXPECT_EQ(chunkCount(buffer.head()), 3u);
}

TEST(ListByteBuffer, WriteWithoutRoomFailsInsteadOfOverrunning) {
    ListByteBuffer<4096> buffer;
    buffer.allocateNextChunk(8);
    // The tag and the 8-byte double need 9 bytes, one more than this chunk has.
    EXPECT_THROW(buffer.write(ListBufferTypeTag::Double, 1.5), FatalException);
    EXPECT_EQ(buffer.tail()->size, 0u);
}

TEST(ListElementViewBuffer, ViewsOfALargeListAreAdjacent) {
    ListByteBuffer<4096> bytes;
    ListElementViewBuffer<4096> views;
    views.reserveContiguous(3);  // leaves the default chunk partly used
    for (int i = 0; i < 3; ++i) {
        views.write({});
    }
    views.reserveContiguous(5000);
    EXPECT_EQ(views.tail()->capacity, 5000u);
    // Taken after the reservation, which may change the tail, and before the writes, so it is the
    // address of the first view.
    const ListElementView* first = views.nextPtr();
    for (long i = 0; i < 5000; ++i) {
        // The records spread over 11 chunks at 455 each, while the views stay in one array.
        bytes.reserveContiguous(9);
        views.write(bytes.write(ListBufferTypeTag::UInt64, i));
    }
    const ListView list{first, 5000};
    EXPECT_EQ(views.tail()->count, 5000u);
    for (long i = 0; i < 5000; ++i) {
        EXPECT_EQ(readLong(list.elements[i]), i);
    }
}

TEST(ListElementViewBuffer, NewChunksAreZeroFilled) {
    ListElementViewBuffer<4096> views;
    const auto* chunk = views.allocateNextChunk(10);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(chunk->views[i].record, nullptr);
    }
}

TEST(ListBuffers, ClearLeavesOneEmptyDefaultChunk) {
    ListByteBuffer<4096> bytes;
    ListElementViewBuffer<4096> views;
    bytes.reserveContiguous(10000);
    bytes.write(ListBufferTypeTag::Bool, CustomBool(true));
    views.reserveContiguous(5000);
    views.write({});
    bytes.clear();
    views.clear();
    EXPECT_EQ(chunkCount(bytes.head()), 1u);
    EXPECT_EQ(bytes.head(), bytes.tail());
    // A capacity of 4096 shows that the chunk of 10000 was not the one kept.
    EXPECT_EQ(bytes.head()->capacity, 4096u);
    EXPECT_EQ(bytes.head()->size, 0u);
    EXPECT_EQ(chunkCount(views.head()), 1u);
    EXPECT_EQ(views.head()->capacity, 4096u);
    EXPECT_EQ(views.head()->count, 0u);
}

}  // namespace

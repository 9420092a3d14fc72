// Tests of the packet input buffer: filling, bounds-checked reads and in-place access.
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace net::proto {
namespace {

// Exercises the buffer that holds one received payload and hands it out piece by piece. The fill
// helper plays the receiver: it empties the buffer, copies bytes into the storage and then
// declares their number. The tests then read headers, raw data or in-place views, and check that a
// read beyond the declared size throws without moving the read position.
constexpr const char* pastEnd = "KorvelProtoInBuf: read past end of received data";

void fill(KorvelProtoInBuf& buf, std::string_view payload) {
    buf.clear();
    // The copy runs before setSize compares the length with the capacity, so payload must fit the
    // storage.
    std::memcpy(buf.storage(), payload.data(), payload.size());
    buf.setSize(payload.size());
}

TEST(KorvelProtoInBuf, StartsEmptyWithZeroedStorageOfFixedCapacity) {
    KorvelProtoInBuf buf(16);
    EXPECT_EQ(buf.capacity(), 16u);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.remaining(), 0u);
    EXPECT_EQ(std::string(buf.storage(), 16), std::string(16, '\0'));
}

TEST(KorvelProtoInBuf, ColumnHeaderConsumesNineBytesThenReadsPastEndThrow) {
    KorvelProtoInBuf buf(32);
    // The explicit length keeps the zero bytes, at which a plain literal conversion would stop.
    fill(buf, std::string("\x03\0\0\0\x07\0\0\0\x02", 9));
    ColumnWireHeader h{};
    buf.readHeader(&h);
    EXPECT_EQ(h.nameLen, 3u);
    EXPECT_EQ(h.type, 7u);
    EXPECT_EQ(h.kind, 2);
    EXPECT_EQ(buf.remaining(), 0u);
    char byte;
    EXPECT_THROW_EXACT(buf.readData(&byte, 1), ProtocolException, pastEnd);
    // Asking for zero bytes is allowed even when nothing is left.
    EXPECT_NO_THROW(buf.ensureReadable(0));
}

TEST(KorvelProtoInBuf, ProtoHeaderReadAdvancesByFive) {
    KorvelProtoInBuf buf(32);
    fill(buf, std::string("\x03\x04\0\0\0xyz", 8));
    ProtoHeader h{};
    buf.readHeader(&h);
    EXPECT_EQ(h.type, MessageTypes::END);
    // The header announces 4 bytes while only 3 follow; readHeader does not compare the two.
    EXPECT_EQ(h.dataLen, 4u);
    EXPECT_EQ(std::string_view(buf.readPtr(), buf.remaining()), "xyz");
}

TEST(KorvelProtoInBuf, FailedReadsLeaveTheReadPositionUnchanged) {
    KorvelProtoInBuf buf(32);
    // Four bytes are one short of the protocol header and five short of the column header.
    fill(buf, "abcd");
    ProtoHeader header{};
    ColumnWireHeader column{};
    char out[8];
    EXPECT_THROW_EXACT(buf.readHeader(&header), ProtocolException, pastEnd);
    EXPECT_THROW_EXACT(buf.readHeader(&column), ProtocolException, pastEnd);
    EXPECT_THROW_EXACT(buf.readData(out, 5), ProtocolException, pastEnd);
    EXPECT_THROW_EXACT(buf.advance(5), ProtocolException, pastEnd);
    // A length from the wire near the top of the range must not wrap the bounds check around.
    EXPECT_THROW_EXACT(buf.advance(SIZE_MAX), ProtocolException, pastEnd);
    EXPECT_THROW_EXACT(buf.ensureReadable(SIZE_MAX - 1), ProtocolException, pastEnd);
    EXPECT_EQ(std::string_view(buf.readPtr(), buf.remaining()), "abcd");
}

TEST(KorvelProtoInBuf, InPlaceReadingWithAdvance) {
    KorvelProtoInBuf buf(32);
    fill(buf, "namevalue");
    // readPtr gives a bare pointer, so the length is checked first and advance consumes the bytes
    // afterwards.
    buf.ensureReadable(4);
    EXPECT_EQ(std::string_view(buf.readPtr(), 4), "name");
    buf.advance(4);
    char value[5];
    buf.readData(value, 5);
    EXPECT_EQ(std::string_view(value, 5), "value");
    EXPECT_EQ(buf.remaining(), 0u);
    EXPECT_EQ(buf.size(), 9u);
}

TEST(KorvelProtoInBuf, RefillReplacesThePayloadAndRewinds) {
    KorvelProtoInBuf buf(8);
    fill(buf, "abcdefgh");
    buf.advance(6);
    // The read position stands at 6 here; if it were kept, it would lie beyond the new size of 2.
    fill(buf, "xy");
    EXPECT_EQ(buf.size(), 2u);
    EXPECT_EQ(std::string_view(buf.readPtr(), buf.remaining()), "xy");
    buf.clear();
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.remaining(), 0u);
}

TEST(KorvelProtoInBuf, PayloadLargerThanCapacityFailsTheAssertion) {
    KorvelProtoInBuf buf(8);
    EXPECT_ASSERTION(buf.setSize(9), "n <= _data.size()",
                     "net/korvel_proto_common/KorvelProtoInBuf.cpp",
                     "KorvelProtoInBuf: payload of 9 bytes exceeds capacity 8");
}

}  // namespace
}  // namespace net::proto

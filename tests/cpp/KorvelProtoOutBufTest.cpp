// Tests of the output buffer's buffer-full protocol.
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/KorvelProtoOutBuf.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net::proto {
namespace {

// Checks when the output buffer calls its buffer-full callback and what it holds afterwards.
// DrainedBuffer plays the sender: its callback stores the buffered bytes as one flush and resets
// the buffer. Headers and fixed-length data are kept whole, so they flush beforehand if room is
// short, while variable-length data is cut at the boundary and flushes as soon as the buffer is
// full. The last tests use missing, empty or useless callbacks and a buffer too small for a
// header, which must end in an assertion.
constexpr const char* source = "net/korvel_proto_common/KorvelProtoOutBuf.cpp";

// A buffer whose callback records each flush and drains the buffer, as a sender does.
struct DrainedBuffer {
    // The callback captures this object's address, so the object must stay where it was built.
    explicit DrainedBuffer(size_t capacity) : buf(capacity) {
        buf.setOnBufferFullCallBack([this] {
            flushes.emplace_back(buf.data(), buf.size());
            // The bytes are copied into flushes first, because reset gives their space to the next
            // write.
            buf.reset();
        });
    }
    KorvelProtoOutBuf buf;
    std::vector<std::string> flushes;
};

std::string bytesCounting(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

TEST(KorvelProtoOutBuf, HeaderIsWrittenWholeAfterAFlushWhenItDoesNotFit) {
    struct Case {
        size_t filled;
        size_t flushes;
    };
    // With 3 bytes held, the 5-byte header fills the 8 exactly and no flush is needed; with 4
    // held, only 4 are free, so the old bytes go out first.
    for (const Case c : {Case{3, 0}, Case{4, 1}}) {
        DrainedBuffer d(8);
        d.buf.copyFixedLenData("0123456", c.filled);
        const ProtoHeader header{MessageTypes::DATA, 0x20};
        d.buf.copyHeader(&header);
        EXPECT_EQ(d.flushes.size(), c.flushes) << "filled " << c.filled;
        const std::string expectedTail("\x01\x20\0\0\0", 5);
        EXPECT_EQ(std::string(d.buf.data(), d.buf.size()),
                  c.flushes == 0 ? std::string("012") + expectedTail : expectedTail);
    }
}

TEST(KorvelProtoOutBuf, ColumnHeaderNeedsNineBytes) {
    DrainedBuffer d(12);
    d.buf.copyFixedLenData("xyz", 3);
    const ColumnWireHeader header{2, 7, 1};
    d.buf.copyHeader(&header);
    EXPECT_EQ(d.flushes.size(), 0u);
    // The first header took the buffer to 3 + 9 = 12, its full capacity, so this one has to flush.
    d.buf.copyHeader(&header);
    ASSERT_EQ(d.flushes.size(), 1u);
    EXPECT_EQ(std::string(d.buf.data(), d.buf.size()), std::string("\x02\0\0\0\x07\0\0\0\x01", 9));
}

TEST(KorvelProtoOutBuf, VariableLengthDataIsCutAtBufferBoundaries) {
    struct Case {
        size_t startFilled;
        size_t len;
        size_t flushes;
        size_t leftBuffered;
    };
    const Case cases[] = {
        {0, 20, 2, 4},  // flushed after bytes 8 and 16
        {0, 16, 2, 0},  // the second flush right after the last byte
        {0, 8, 1, 0},   {0, 0, 0, 0}, {3, 5, 1, 0}, {3, 4, 0, 7},
        {8, 3, 1, 3},   // already exactly full: flushed before the first byte
    };
    for (const Case& c : cases) {
        DrainedBuffer d(8);
        const std::string prefix = bytesCounting(c.startFilled);
        // A fixed-length copy must be shorter than the capacity, so a full buffer is built from 7
        // bytes and then the letter h, the eighth that bytesCounting yields.
        d.buf.copyFixedLenData(prefix.data(), c.startFilled == 8 ? 7 : c.startFilled);
        if (c.startFilled == 8) {
            d.buf.copyFixedLenData("h", 1);
        }
        const std::string data = std::string(c.len, 'Z');
        d.buf.copyVarLenData(data.data(), data.size());
        EXPECT_EQ(d.flushes.size(), c.flushes) << "start " << c.startFilled << " len " << c.len;
        EXPECT_EQ(d.buf.size(), c.leftBuffered) << "start " << c.startFilled << " len " << c.len;
        std::string all;
        for (const std::string& f : d.flushes) {
            EXPECT_LE(f.size(), 8u);
            all += f;
        }
        all.append(d.buf.data(), d.buf.size());
        EXPECT_EQ(all, prefix + data);
    }
}

TEST(KorvelProtoOutBuf, FixedLengthDataMustBeSmallerThanTheCapacity) {
    DrainedBuffer d(8);
    const std::string data = bytesCounting(8);
    EXPECT_ASSERTION(d.buf.copyFixedLenData(data.data(), 8), "len < _data.size()", source,
                     "Sending Fixed length data that is more than buffer size");

    // 1 + 7 fills the buffer exactly without a flush; the full buffer goes out only when the next
    // copy needs room.
    d.buf.copyFixedLenData("x", 1);
    d.buf.copyFixedLenData(data.data(), 7);
    EXPECT_EQ(d.flushes.size(), 0u);
    d.buf.copyFixedLenData(data.data(), 7);
    ASSERT_EQ(d.flushes.size(), 1u);
    EXPECT_EQ(d.flushes[0], "x" + data.substr(0, 7));
    EXPECT_EQ(std::string(d.buf.data(), d.buf.size()), data.substr(0, 7));
}

TEST(KorvelProtoOutBuf, CheckRemainingFlushesOnlyWhenRoomIsShort) {
    DrainedBuffer d(8);
    d.buf.copyFixedLenData("abcde", 5);
    // 3 bytes are free, which is enough for 3 but not for 4.
    d.buf.checkRemainingAndFlush(3);
    EXPECT_EQ(d.flushes.size(), 0u);
    d.buf.checkRemainingAndFlush(4);
    EXPECT_EQ(d.flushes, std::vector<std::string>{"abcde"});
    EXPECT_EQ(d.buf.size(), 0u);
}

TEST(KorvelProtoOutBuf, WithoutACallbackTheFirstWriteNeedingRoomFailsTheAssertion) {
    KorvelProtoOutBuf buf(8);
    buf.copyFixedLenData("abcd", 4);
    const ProtoHeader header{MessageTypes::END, 4};
    EXPECT_ASSERTION(buf.copyHeader(&header), "false", source,
                     "KorvelProtoOutBuf: onBufferFull triggered but no callback was configured");
    // The room check fails before a header byte is written, so the old content survives.
    EXPECT_EQ(buf.size(), 4u);
}

TEST(KorvelProtoOutBuf, AnEmptyCallbackIsRefused) {
    KorvelProtoOutBuf buf(8);
    EXPECT_ASSERTION(buf.setOnBufferFullCallBack(nullptr), "callBack", source,
                     "KorvelProtoOutBuf callback must be non-empty");
}

TEST(KorvelProtoOutBuf, ACallbackThatMakesNoRoomCannotCauseAnOverflow) {
    KorvelProtoOutBuf buf(8);
    int calls = 0;
    buf.setOnBufferFullCallBack([&calls] { ++calls; });
    buf.copyFixedLenData("abcdef", 6);
    const ProtoHeader header{MessageTypes::END, 4};
    EXPECT_ASSERTION(buf.copyHeader(&header), "freeRoom() >= n", source,
                     "KorvelProtoOutBuf: onBufferFull callback left 2 bytes free, 5 needed");
    EXPECT_ASSERTION(buf.copyFixedLenData("xyz", 3), "freeRoom() >= n", source,
                     "KorvelProtoOutBuf: onBufferFull callback left 2 bytes free, 3 needed");
    // Two of the four bytes fit and are copied; the buffer is then full, the callback frees
    // nothing, and 2 bytes remain to be placed.
    EXPECT_ASSERTION(buf.copyVarLenData("xyzw", 4), "len == 0 || freeRoom() > 0", source,
                     "KorvelProtoOutBuf: onBufferFull callback left 0 bytes free, 2 needed");
    EXPECT_EQ(buf.size(), 8u);
    // One call for each of the three refused writes.
    EXPECT_EQ(calls, 3);
}

TEST(KorvelProtoOutBuf, AHeaderLargerThanTheWholeBufferFailsInsteadOfOverflowing) {
    // Draining cannot help: an empty buffer of 4 still has no room for 5 bytes.
    DrainedBuffer d(4);
    const ProtoHeader header{MessageTypes::END, 4};
    EXPECT_ASSERTION(d.buf.copyHeader(&header), "freeRoom() >= n", source,
                     "KorvelProtoOutBuf: onBufferFull callback left 4 bytes free, 5 needed");
}

}  // namespace
}  // namespace net::proto

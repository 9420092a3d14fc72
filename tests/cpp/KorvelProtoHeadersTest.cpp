// Tests of the packet and column header wire forms and of packet framing.
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/KorvelProtoHeaders.h"
#include "net/korvel_proto_common/KorvelProtoOutBuf.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace net::proto {
namespace {

// Pins the byte layout of the two wire headers and the way a message is framed. Header tests
// decode and encode fixed byte strings, so a changed field order or width shows up at once.
// Framing tests write through an output buffer: Drain empties it whenever its callback fires, and
// the collected bytes are compared with the expected stream.
TEST(ProtoHeader, DecodesTypeAndLittleEndianLength) {
    const char end[] = {0x03, 0x04, 0x00, 0x00, 0x00};
    const ProtoHeader h = ProtoHeader::decode(end, sizeof(end));
    EXPECT_EQ(h.type, MessageTypes::END);
    EXPECT_EQ(h.dataLen, 4u);

    // Four different bytes make any wrong order visible, and 0xF2 on top puts the length above the
    // signed 32-bit range.
    const char wide[] = {0x01, 0x78, 0x56, 0x34, static_cast<char>(0xF2)};
    EXPECT_EQ(ProtoHeader::decode(wide, sizeof(wide)).dataLen, 0xF2345678u);
}

// Decoding does not judge the type; a caller has to ask isValidMessageType separately.
TEST(ProtoHeader, DecodeAcceptsAnyTypeByte) {
    const char bytes[] = {static_cast<char>(0xFF), 0, 0, 0, 0};
    EXPECT_EQ(static_cast<int>(ProtoHeader::decode(bytes, 5).type), 255);
}

TEST(ProtoHeader, DecodeOfFourBytesFailsTheAssertion) {
    const char bytes[] = {3, 4, 0, 0};
    EXPECT_ASSERTION(ProtoHeader::decode(bytes, sizeof(bytes)), "len >= wireSize()",
                     "net/korvel_proto_common/KorvelProtoHeaders.cpp",
                     "Not enough bytes to decode protocol header");
}

TEST(ProtoHeader, ValidMessageTypesAreZeroToFive) {
    for (int t = 0; t < 256; ++t) {
        EXPECT_EQ(ProtoHeader::isValidMessageType(static_cast<MessageTypes>(t)), t <= 5) << t;
    }
}

TEST(ProtoHeader, EncodeIsTheInverseOfDecode) {
    char bytes[5];
    ProtoHeader{MessageTypes::PROTOCOL_ERROR, 0x01020304}.encode(bytes);
    EXPECT_EQ(std::string(bytes, 5), std::string("\x05\x04\x03\x02\x01", 5));
    const ProtoHeader back = ProtoHeader::decode(bytes, 5);
    EXPECT_EQ(back.type, MessageTypes::PROTOCOL_ERROR);
    EXPECT_EQ(back.dataLen, 0x01020304u);
}

TEST(ColumnWireHeader, RoundTripsThroughItsNineByteWireForm) {
    char bytes[9];
    ColumnWireHeader{0x0A0B0C0D, 0x11223344, 0xEE}.encode(bytes);
    // nameLen fills bytes 0 to 3 and type bytes 4 to 7, both lowest byte first, and kind is byte
    // 8.
    EXPECT_EQ(std::string(bytes, 9), std::string("\x0D\x0C\x0B\x0A\x44\x33\x22\x11\xEE", 9));
    const ColumnWireHeader back = ColumnWireHeader::decode(bytes);
    EXPECT_EQ(back.nameLen, 0x0A0B0C0Du);
    EXPECT_EQ(back.type, 0x11223344u);
    EXPECT_EQ(back.kind, 0xEE);
}

// Collects what the buffer-full callback drains, as a transport would send it.
struct Drain {
    explicit Drain(KorvelProtoOutBuf& buf) : buf(buf) {
        // The callback holds this Drain's address, so a Drain must not be copied or moved once
        // built, and must outlive the last write to the buffer.
        buf.setOnBufferFullCallBack([this] {
            sent.append(this->buf.data(), this->buf.size());
            this->buf.reset();
        });
    }
    std::string all() const { return sent + std::string(buf.data(), buf.size()); }

    KorvelProtoOutBuf& buf;
    std::string sent;
};

TEST(FrameMessage, WritesHeaderThenPayloadAcrossFlushes) {
    // The stream is 5 + 13 bytes for the first message and 5 for the empty one, 23 in all.
    // Capacity 64 takes it without a flush, 8 cuts the payload, and 5 just holds a header.
    for (size_t capacity : {64u, 8u, 5u}) {
        KorvelProtoOutBuf buf(capacity);
        Drain drain(buf);
        frameMessage(MessageTypes::ERROR, "\x02syntax error", &buf);
        frameMessage(MessageTypes::BATCH_END, "", &buf);
        EXPECT_EQ(drain.all(), std::string("\x04\x0D\0\0\0\x02syntax error"
                                           "\x02\0\0\0\0",
                                           23))
            << "capacity " << capacity;
    }
}

TEST(FrameMessage, SpanFormFramesTheBufferedDataForOneScatterWrite) {
    KorvelProtoOutBuf data(16);
    data.copyVarLenData("abc", 3);
    std::array<char, 5> header{};
    std::array<iovec, 2> iov{};
    frameMessage(MessageTypes::DATA, header, &data, iov);

    EXPECT_EQ(std::string(header.data(), 5), std::string("\x01\x03\0\0\0", 5));
    EXPECT_EQ(iov[0].iov_base, header.data());
    EXPECT_EQ(iov[0].iov_len, 5u);
    // The second entry points into the buffer's own storage, so data must stay alive and unchanged
    // until the write is done.
    EXPECT_EQ(iov[1].iov_base, data.data());
    EXPECT_EQ(iov[1].iov_len, 3u);
    EXPECT_EQ(data.size(), 3u);
}

}  // namespace
}  // namespace net::proto

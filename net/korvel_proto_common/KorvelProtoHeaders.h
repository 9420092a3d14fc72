// Packet header, packet types and column header of the result protocol, and packet framing.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace net::proto {

class KorvelProtoOutBuf;

// Packet type, byte 0 of every packet. Values above PROTOCOL_ERROR are invalid but representable,
// because a decoded header carries whatever byte the peer sent.
enum class MessageTypes : uint8_t {
    SCHEMA = 0,
    DATA = 1,
    BATCH_END = 2,
    END = 3,
    ERROR = 4,
    PROTOCOL_ERROR = 5,
};

// Header in front of every packet payload: type byte, then the 32-bit payload length.
struct ProtoHeader {
    MessageTypes type;
    uint32_t dataLen;

    static constexpr size_t wireSize() { return 5; }

    // Reads the wire form at buf; requires len >= wireSize() (assertion). Accepts any type byte.
    static ProtoHeader decode(const char* buf, size_t len);
    static bool isValidMessageType(MessageTypes t);

    // Writes the wire form (wireSize() bytes) at dst.
    void encode(char* dst) const;
};

// Header in front of every column name in a schema payload.
struct ColumnWireHeader {
    uint32_t nameLen;
    uint32_t type;
    uint8_t kind;

    static constexpr size_t wireSize() { return 9; }

    // Reads the wire form at buf; the caller guarantees wireSize() readable bytes.
    static ColumnWireHeader decode(const char* buf);
    // Writes the wire form (wireSize() bytes) at dst.
    void encode(char* dst) const;
};

// Frames payload as one packet into buf (header, then the payload, split at buffer boundaries).
void frameMessage(MessageTypes type, std::string_view payload, KorvelProtoOutBuf* buf);

// Frames everything buffered in dataBuf as one packet for a single scatter write: the header goes
// into headerBuf, iov[0] covers headerBuf and iov[1] the buffered bytes. dataBuf is not changed
// and must stay untouched until the write is done.
void frameMessage(MessageTypes type, std::span<char, 5> headerBuf, KorvelProtoOutBuf* dataBuf,
                  std::span<iovec, 2> iov);

}  // namespace net::proto

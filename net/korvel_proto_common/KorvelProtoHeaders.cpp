// Wire encoding of the packet and column headers, and packet framing.
#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include "errors/KorvelAssert.h"
#include "net/korvel_proto_common/KorvelProtoOutBuf.h"
#include "net/korvel_proto_common/LittleEndian.h"

#include <limits>

namespace net::proto {

// Converts the two wire headers to and from fixed byte layouts and puts a packet header in front
// of a payload. One frameMessage streams through the output buffer, whose callback may drain it in
// mid-packet, so the header with the full length has to go first. The other copies no payload: it
// encodes the header separately and describes header and data for one scatter write.
ProtoHeader ProtoHeader::decode(const char* buf, size_t len) {
    korvelAssert(len >= wireSize(), "Not enough bytes to decode protocol header");
    return ProtoHeader{static_cast<MessageTypes>(static_cast<unsigned char>(buf[0])),
                       loadLittleEndian32(buf + 1)};
}

// Relies on the enumerators running from 0 to PROTOCOL_ERROR without gaps. decode does not call
// it, so a byte such as 6 becomes a MessageTypes value that only this check rejects.
bool ProtoHeader::isValidMessageType(MessageTypes t) {
    return static_cast<uint8_t>(t) <= static_cast<uint8_t>(MessageTypes::PROTOCOL_ERROR);
}

void ProtoHeader::encode(char* dst) const {
    dst[0] = static_cast<char>(type);
    // The length fills bytes 1 to 4, lowest byte first: 258 is stored as 02 01 00 00.
    storeLittleEndian32(dataLen, dst + 1);
}

ColumnWireHeader ColumnWireHeader::decode(const char* buf) {
    return ColumnWireHeader{loadLittleEndian32(buf), loadLittleEndian32(buf + 4),
                            static_cast<uint8_t>(buf[8])};
}

void ColumnWireHeader::encode(char* dst) const {
    storeLittleEndian32(nameLen, dst);
    storeLittleEndian32(type, dst + 4);
    dst[8] = static_cast<char>(kind);
}

void frameMessage(MessageTypes type, std::string_view payload, KorvelProtoOutBuf* buf) {
    // Must precede the narrowing cast below, which would otherwise announce a truncated length.
    korvelAssert(payload.size() <= std::numeric_limits<uint32_t>::max(),
                 "Message payload exceeds uint32 maximum");
    const ProtoHeader header{type, static_cast<uint32_t>(payload.size())};
    buf->copyHeader(&header);
    buf->copyVarLenData(payload.data(), payload.size());
}

void frameMessage(MessageTypes type, std::span<char, 5> headerBuf, KorvelProtoOutBuf* dataBuf,
                  std::span<iovec, 2> iov) {
    korvelAssert(dataBuf->size() <= std::numeric_limits<uint32_t>::max(),
                 "Message data buffer exceeds uint32 maximum");
    ProtoHeader{type, static_cast<uint32_t>(dataBuf->size())}.encode(headerBuf.data());
    // Both entries point into the caller's memory, so headerBuf too must outlive the write.
    iov[0] = iovec{headerBuf.data(), ProtoHeader::wireSize()};
    // iovec has no const form; a scatter write only reads through it.
    iov[1] = iovec{const_cast<char*>(dataBuf->data()), dataBuf->size()};
}

}  // namespace net::proto

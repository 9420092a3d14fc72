// Builders for the bytes a server sends: response head, packets, chunks and the last chunk.
#pragma once

#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

namespace net::proto::test {

inline std::string okHead() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// A packet: its 5-byte header (dataLen = payload size) and the payload.
inline std::string packetBytes(MessageTypes type, std::string_view payload) {
    std::string bytes(ProtoHeader::wireSize(), '\0');
    ProtoHeader{type, static_cast<uint32_t>(payload.size())}.encode(bytes.data());
    bytes += payload;
    return bytes;
}

// One chunk carrying data: 8-hex-digit size line, the data, CR LF.
inline std::string chunk(std::string_view data) {
    return fmt::format("{:08X}\r\n{}\r\n", data.size(), data);
}

inline std::string lastChunk() { return "00000000\r\n\r\n"; }

// One chunk carrying one packet.
inline std::string packet(MessageTypes type, std::string_view payload = {}) { return chunk(packetBytes(type, payload)); }

// The little-endian bytes of a value, as the wire carries it.
template <class T>
std::string bytesOf(T value) {
    std::string bytes(sizeof(T), '\0');
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

}  // namespace net::proto::test

// Tests of reading the response head, chunk size lines and chunk bodies from a real socket,
// whole and delivered one byte per write.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using Peer = KorvelClientTestPeer;
using test::chunk;
using test::ConnectionScript;
using test::lastChunk;
using test::LoopbackServer;
using test::okHead;
using test::packetBytes;

constexpr size_t oneMiB = 1048576;

ConnectionScript sending(const std::string& bytes, bool oneByteAtATime) {
    ConnectionScript script;
    script.send(bytes);
    if (oneByteAtATime) {
        script.oneBytePerWrite();
    }
    return script;
}

// A client connected to a server that plays script.
struct Connected {
    explicit Connected(ConnectionScript script, size_t inBufCapacity = 64)
        : server({std::move(script)}), client("127.0.0.1", server.portText(), nullptr, inBufCapacity) {
        client.connect();
    }
    LoopbackServer server;
    KorvelClient client;
};

struct Packet {
    MessageTypes type;
    uint32_t dataLen;
    std::string payload;
    bool operator==(const Packet&) const = default;
};

// Reads chunks up to and including the last one, as the packet loop does.
std::vector<Packet> readPackets(KorvelClient& client) {
    std::vector<Packet> packets;
    for (;;) {
        const size_t size = Peer::recvChunkSizeLine(client);
        if (size == 0) {
            Peer::recvCrlf(client);
            return packets;
        }
        ProtoHeader header{};
        Peer::recvChunkBody(client, size, &header);
        Peer::recvCrlf(client);
        packets.push_back({header.type, header.dataLen, std::string(Peer::payload(client))});
    }
}

TEST(KorvelClientResponse, StatusLinesAreCheckedWholeAndByteByByte) {
    struct Case {
        std::string head;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200\r\n\r\n", std::nullopt},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n", std::nullopt},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "Server returned HTTP 404"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "Malformed HTTP status code"},
        {"HTTP/1.1 -200 OK\r\n\r\n", "Malformed HTTP status code"},
        {"HTTP/1.1\r\n\r\n", "Malformed HTTP response status line"},
        {"HTTP/1.1 \r\n\r\n", "Server returned HTTP 0"},
        {"\r\n\r\n", "Malformed HTTP response status line"},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", "Malformed HTTP response status line"},
        {"HTTP/1.1 2147483647 OK\r\n\r\n", "Server returned HTTP 2147483647"},
        {"HTTP/1.1 2147483648 OK\r\n\r\n", "Malformed HTTP status code"},
        {"HTTP/1.1 99999999999999999999 OK\r\n\r\n", "Malformed HTTP status code"},
        {"HTTP/1.1 0000200 OK\r\n\r\n", std::nullopt},
    };
    for (bool oneByteAtATime : {false, true}) {
        for (const Case& c : cases) {
            Connected connected(sending(c.head, oneByteAtATime));
            SCOPED_TRACE(c.head + (oneByteAtATime ? " (byte by byte)" : ""));
            if (c.error) {
                EXPECT_THROW_EXACT(Peer::recvHttpResponseHeaders(connected.client), ProtocolException,
                                   *c.error);
            } else {
                EXPECT_NO_THROW(Peer::recvHttpResponseHeaders(connected.client));
                EXPECT_EQ(Peer::scratchPos(connected.client), c.head.size());
            }
        }
    }
}

TEST(KorvelClientResponse, HeadOfExactlyTheScratchSizeIsAccepted) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string head = start + std::string(1024 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 1024u);
    const std::string body = chunk(packetBytes(MessageTypes::END, "time")) + lastChunk();
    Connected c(sending(head + body, false));
    Peer::recvHttpResponseHeaders(c.client);
    EXPECT_EQ(Peer::scratchPos(c.client), 1024u);
    EXPECT_EQ(readPackets(c.client), (std::vector<Packet>{{MessageTypes::END, 4, "time"}}));
}

TEST(KorvelClientResponse, HeadLongerThanTheScratchBufferIsRefused) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    Connected c(sending(start + std::string(2000, 'p'), false));
    EXPECT_THROW_EXACT(Peer::recvHttpResponseHeaders(c.client), ProtocolException,
                       "HTTP response headers exceed scratch capacity");
}

TEST(KorvelClientResponse, PeerClosingDuringTheHeadIsReported) {
    Connected c(sending("HTTP/1.1 200 OK\r\n", false).closeAfter(17));
    EXPECT_THROW_EXACT(Peer::recvHttpResponseHeaders(c.client), KorvelConnectionException,
                       "Connection closed during HTTP read");
}

TEST(KorvelClientResponse, PacketsAreReadWholeAndByteByByte) {
    const std::string bigPayload(3000, 'B');
    const std::vector<Packet> expected = {
        {MessageTypes::SCHEMA, 4, std::string("\0\0\0\0", 4)},
        {MessageTypes::DATA, 3000, bigPayload},
        {MessageTypes::BATCH_END, 0, ""},
        {MessageTypes::END, 4, "\x01\x02\x03\x04"},
    };
    std::string response = okHead();
    for (const Packet& p : expected) {
        response += chunk(packetBytes(p.type, p.payload));
    }
    response += lastChunk();
    for (bool oneByteAtATime : {false, true}) {
        Connected c(sending(response, oneByteAtATime), 4096);
        Peer::recvHttpResponseHeaders(c.client);
        EXPECT_EQ(readPackets(c.client), expected) << "byte by byte: " << oneByteAtATime;
    }
}

TEST(KorvelClientResponse, ResponsesFollowEachOtherOnOneConnection) {
    const std::string first = okHead() + chunk(packetBytes(MessageTypes::END, "1111")) + lastChunk();
    const std::string second = okHead() + chunk(packetBytes(MessageTypes::ERROR, "\x02syntax")) +
                               lastChunk();
    LoopbackServer server({ConnectionScript().awaitRequest().send(first).awaitRequest().send(second)});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    client.connect();
    Peer::sendRequest(client, "one");
    Peer::recvHttpResponseHeaders(client);
    EXPECT_EQ(readPackets(client), (std::vector<Packet>{{MessageTypes::END, 4, "1111"}}));
    Peer::sendRequest(client, "two");
    Peer::recvHttpResponseHeaders(client);
    EXPECT_EQ(readPackets(client), (std::vector<Packet>{{MessageTypes::ERROR, 7, "\x02syntax"}}));
}

TEST(KorvelClientResponse, ChunkHeldEntirelyInTheScratchBufferNeedsNoFurtherRead) {
    const std::string bytes = okHead() + "00000005\r\n" + packetBytes(MessageTypes::BATCH_END, "");
    // The server closes right after these bytes: any socket read would end in an exception.
    Connected c(sending(bytes, false).closeAfter(bytes.size()));
    Peer::recvHttpResponseHeaders(c.client);
    ASSERT_EQ(Peer::scratchLen(c.client), bytes.size()) << "the bytes did not arrive in one read";
    ProtoHeader header{};
    Peer::recvChunkBody(c.client, Peer::recvChunkSizeLine(c.client), &header);
    EXPECT_EQ(header.type, MessageTypes::BATCH_END);
    EXPECT_EQ(header.dataLen, 0u);
    EXPECT_EQ(Peer::inBuf(c.client).size(), 0u);
    EXPECT_EQ(Peer::scratchPos(c.client), bytes.size());
}

TEST(KorvelClientResponse, ChunkSizeLinesAreEightHexDigitsAndCrlf) {
    struct Case {
        std::string line;
        std::optional<size_t> size;
        std::string error;
    };
    const std::string badDigit = "Invalid character in chunk size line";
    const std::string noCrlf = "Malformed chunk size line: expected CRLF after hex digits";
    const Case cases[] = {
        {"0000001A\r\n", 26, ""},
        {"0000001a\r\n", 26, ""},
        {"00000000\r\n", 0, ""},
        {"FFFFFFFF\r\n", 4294967295u, ""},
        {"0aBcDeF9\r\n", 0x0ABCDEF9, ""},
        {"0000001G\r\n", std::nullopt, badDigit},
        {" 000001A\r\n", std::nullopt, badDigit},
        {"0x00001A\r\n", std::nullopt, badDigit},
        {"1A\r\n000000", std::nullopt, noCrlf},  // a short line: ten bytes are read regardless
        {"0000001A\n\r", std::nullopt, noCrlf},
        {"0000001A;x", std::nullopt, noCrlf},
    };
    for (const Case& c : cases) {
        Connected connected(sending(c.line, false));
        SCOPED_TRACE(c.line);
        if (c.size) {
            EXPECT_EQ(Peer::recvChunkSizeLine(connected.client), *c.size);
        } else {
            EXPECT_THROW_EXACT(Peer::recvChunkSizeLine(connected.client), ProtocolException, c.error);
        }
    }
}

TEST(KorvelClientResponse, PayloadUpToTheInputBufferCapacityIsAccepted) {
    std::string payload(oneMiB, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7);
    }
    Connected c(sending(packetBytes(MessageTypes::DATA, payload), false), oneMiB);
    ProtoHeader header{};
    Peer::recvChunkBody(c.client, 5 + oneMiB, &header);
    EXPECT_EQ(header.type, MessageTypes::DATA);
    EXPECT_EQ(header.dataLen, oneMiB);
    EXPECT_TRUE(Peer::payload(c.client) == payload);
}

TEST(KorvelClientResponse, PayloadBeyondTheInputBufferCapacityIsRefused) {
    KorvelClient client("127.0.0.1", "1", nullptr, oneMiB);
    ProtoHeader header{};
    EXPECT_THROW_EXACT(Peer::recvChunkBody(client, 5 + oneMiB + 1, &header), ProtocolException,
                       "Server proto payload exceeds client inbuf capacity");
    EXPECT_THROW_EXACT(Peer::recvChunkBody(client, 0xFFFFFFFF, &header), ProtocolException,
                       "Server proto payload exceeds client inbuf capacity");
}

TEST(KorvelClientResponse, ChunkSmallerThanAHeaderFailsTheAssertion) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    ProtoHeader header{};
    EXPECT_ASSERTION(Peer::recvChunkBody(client, 4, &header), "chunkSize >= ProtoHeader::wireSize()",
                     "net/korvel_proto_client/KorvelClient.cpp", "Chunk smaller than ProtoHeader");
}

TEST(KorvelClientResponse, PeerClosingMidChunkIsReported) {
    const std::string packet = packetBytes(MessageTypes::DATA, "0123456789");
    for (size_t closeAfter : {size_t{0}, size_t{3}, size_t{5}, size_t{9}, packet.size() - 1}) {
        for (bool oneByteAtATime : {false, true}) {
            SCOPED_TRACE(closeAfter);
            Connected c(sending(packet, oneByteAtATime).closeAfter(closeAfter));
            ProtoHeader header{};
            EXPECT_THROW_EXACT(Peer::recvChunkBody(c.client, packet.size(), &header), KorvelConnectionException,
                               "Connection closed mid-chunk");
        }
    }
}

TEST(KorvelClientResponse, ChunkReadWithoutConnectionReportsTheSystemError) {
    KorvelClient client("127.0.0.1", "1", nullptr, 64);
    ProtoHeader header{};
    EXPECT_THROW_EXACT(Peer::recvChunkBody(client, 6, &header), KorvelConnectionException,
                       std::string("readv failed: ") + std::strerror(EBADF));
}

TEST(KorvelClientResponse, MissingCrlfAfterTheLastChunkIsReported) {
    Connected c(sending(okHead() + "00000000\r\nXY", false));
    Peer::recvHttpResponseHeaders(c.client);
    EXPECT_EQ(Peer::recvChunkSizeLine(c.client), 0u);
    EXPECT_THROW_EXACT(Peer::recvCrlf(c.client), ProtocolException, "Expected CRLF between chunks");
}

}  // namespace
}  // namespace net::proto

// net::proto::ResponseDecoder: one query's HTTP response, decoded from the bytes it is handed.
#pragma once

#include "net/korvel_proto_client/QueryOutcome.h"
#include "net/korvel_proto_client/ResultBatch.h"
#include "net/korvel_proto_client/ResultReader.h"
#include "net/korvel_proto_common/KorvelProtoHeaders.h"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace db {
class LocalMemory;
}

namespace db::arrow {
struct PackedColumn;
}

namespace net::proto {

class EmbeddingBuffer;
class KorvelProtoInBuf;
class ResultMemoryLimit;

// Owns the whole reading state of one response: the HTTP head, the chunk framing, the packet being
// received and, through its ResultReader, the batch being decoded. It never touches a socket: a
// caller that reads from one asks `receiveBuffers()` where the next bytes go and reports with
// `received(n)` how many arrived there, so that long runs of fixed-width values are received
// straight into the result's storage; a caller that already holds bytes (a TLS session, an event
// loop) hands them to `feed`, which copies them to the same places. `poll()` then decodes what is
// held and tells what happened.
//
// Failures are the KorvelExceptions of the response's texts (ProtocolException for a response that
// cannot be read; a chunk shorter than a packet header fails an assertion). After one the decoder
// is spent: every later call throws ProtocolException "The response could not be read to its end".
class ResponseDecoder {
public:
    enum class Event {
        // Nothing more can be decoded from the bytes held: receive into receiveBuffers().
        NeedBytes,
        // The response head was accepted (status 200); the body follows.
        Head,
        // batch() holds a complete batch until the next poll().
        Batch,
        // The last chunk has arrived; outcome() holds it. Nothing follows.
        End,
    };

    // Where a failure of reading the socket is reported: which part of the response it cut.
    enum class Phase { Head, ChunkFraming, Packet, Ended };

    // With `packTargets`, packable columns are decoded into them (KorvelProtoDecoder::packColumns).
    // The pointers must outlive the decoder.
    ResponseDecoder(db::LocalMemory* mem, KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer,
                    std::vector<db::arrow::PackedColumn>* packTargets, ResultMemoryLimit* limit);
    ResponseDecoder(const ResponseDecoder&) = delete;
    ResponseDecoder& operator=(const ResponseDecoder&) = delete;

    // Decodes as far as the bytes held allow; Event::NeedBytes when it needs more.
    Event poll();
    // Where the next bytes go, in order (valid until the next call): the rest of the packet being
    // received, then room for the framing that follows it. Empty once the response has ended.
    std::span<iovec> receiveBuffers();
    // n bytes arrived in receiveBuffers(), filling them in order.
    void received(size_t n);
    // Copies bytes into receiveBuffers() and polls, until an event other than NeedBytes or until
    // `bytes` is used up. Returns the event and how many bytes it took; bytes after the response's
    // end are not taken.
    std::pair<Event, size_t> feed(std::span<const char> bytes);

    Phase phase() const;
    bool ended() const { return _state == State::Ended; }
    // The head said "Connection: close".
    bool closeAfterResponse() const { return _closeAfterResponse; }
    // Bytes that arrived after the last chunk: a server that sends them has broken the framing of
    // its next response, so the connection must not carry another query.
    size_t bytesBeyondEnd() const { return ended() ? _scratchLen - _scratchPos : 0; }
    ResultBatch batch() { return _reader.batch(); }
    const QueryOutcome& outcome() const { return _outcome; }

private:
    enum class State { Head, SizeLine, PacketHeader, Payload, ChunkEnd, LastChunkEnd, Ended, Failed };

    static constexpr size_t scratchCapacity = 1024;
    static constexpr size_t sizeLineLength = 10;
    // Payloads from this size on have their leading values placed (ResultReader::leadingPayloadTarget).
    static constexpr size_t minPlacedPayload = 4096;

    Event step();
    bool acceptHead();
    bool readSizeLine();
    bool readPacketHeader();
    bool payloadComplete();
    bool readChunkEnd();
    Event deliverPacket();
    // The held framing bytes, and taking `n` of them.
    size_t heldBytes() const { return _scratchLen - _scratchPos; }
    const char* held() const { return _scratch.data() + _scratchPos; }
    // Moves the held bytes to the front of the scratch buffer, making room behind them.
    void compactScratch();
    void checkUsable() const;

    ResultReader _reader;
    KorvelProtoInBuf* _inBuf;
    State _state = State::Head;
    std::array<char, scratchCapacity> _scratch{};
    size_t _scratchPos = 0;
    size_t _scratchLen = 0;
    bool _closeAfterResponse = false;
    size_t _chunkSize = 0;
    ProtoHeader _header{MessageTypes::SCHEMA, 0};
    // The packet's payload targets (placed leading values, then the input buffer), what is left of
    // them, and the scratch room after them.
    std::array<iovec, 3> _buffers{};
    size_t _payloadTargets = 0;
    size_t _placed = 0;
    bool _batchOut = false;
    QueryOutcome _outcome;
};

}  // namespace net::proto

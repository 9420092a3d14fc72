// The response's framing read from handed bytes: head, chunk size lines, packets and chunk ends.
#include "net/korvel_proto_client/ResponseDecoder.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/HttpResponseHead.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"

#include <algorithm>
#include <cstring>

namespace net::proto {

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

size_t parseSizeLine(const char* line) {
    if (line[8] != '\r' || line[9] != '\n') {
        throw ProtocolException("Malformed chunk size line: expected CRLF after hex digits");
    }
    size_t size = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexDigitValue(line[i]);
        if (digit < 0) {
            throw ProtocolException("Invalid character in chunk size line");
        }
        size = size * 16 + static_cast<size_t>(digit);
    }
    return size;
}

void checkCrlf(const char* bytes) {
    if (bytes[0] != '\r' || bytes[1] != '\n') {
        throw ProtocolException("Expected CRLF between chunks");
    }
}

// Copies up to `n` bytes into the vectors from `first` on, skipping full ones; returns the count
// copied (or, with a null source, only counts them as arrived) and leaves `first` at the first
// vector not yet full.
size_t fillVectors(std::span<iovec> vectors, size_t& first, const char* src, size_t n) {
    size_t done = 0;
    while (first < vectors.size() && done < n) {
        iovec& target = vectors[first];
        const size_t step = std::min(n - done, target.iov_len);
        if (src != nullptr && step > 0) {
            std::memcpy(target.iov_base, src + done, step);
        }
        target.iov_base = static_cast<char*>(target.iov_base) + step;
        target.iov_len -= step;
        done += step;
        if (target.iov_len == 0) {
            ++first;
        }
    }
    return done;
}

}  // namespace

ResponseDecoder::ResponseDecoder(db::LocalMemory* mem, KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer,
                                 std::vector<db::arrow::PackedColumn>* packTargets, ResultMemoryLimit* limit)
    : _reader(mem, inBuf, embeddingBuffer, packTargets, limit), _inBuf(inBuf) {}

void ResponseDecoder::checkUsable() const {
    if (_state == State::Failed) {
        throw ProtocolException("The response could not be read to its end");
    }
}

ResponseDecoder::Event ResponseDecoder::poll() {
    checkUsable();
    try {
        if (std::exchange(_batchOut, false)) {
            _reader.finishBatch();
        }
        return step();
    } catch (...) {
        _state = State::Failed;
        throw;
    }
}

ResponseDecoder::Event ResponseDecoder::step() {
    for (;;) {
        switch (_state) {
            case State::Head:
                if (!acceptHead()) {
                    return Event::NeedBytes;
                }
                return Event::Head;
            case State::SizeLine:
                if (!readSizeLine()) {
                    return Event::NeedBytes;
                }
                break;
            case State::PacketHeader:
                if (!readPacketHeader()) {
                    return Event::NeedBytes;
                }
                break;
            case State::Payload:
                if (!payloadComplete()) {
                    return Event::NeedBytes;
                }
                break;
            case State::ChunkEnd:
                if (!readChunkEnd()) {
                    return Event::NeedBytes;
                }
                if (_reader.handlePacket(_header)) {
                    _batchOut = true;
                    return Event::Batch;
                }
                break;
            case State::LastChunkEnd:
                if (heldBytes() < 2) {
                    compactScratch();
                    return Event::NeedBytes;
                }
                checkCrlf(held());
                _scratchPos += 2;
                _outcome = _reader.takeOutcome();
                _state = State::Ended;
                return Event::End;
            case State::Ended:
                return Event::End;
            case State::Failed:
                checkUsable();
        }
    }
}

bool ResponseDecoder::acceptHead() {
    const std::string_view bytes(_scratch.data(), _scratchLen);
    const size_t headEnd = _scratchLen < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (_scratchLen == scratchCapacity) {
            throw ProtocolException("HTTP response headers exceed scratch capacity");
        }
        return false;
    }
    _closeAfterResponse = parseHttpResponseHead(bytes.substr(0, headEnd)).closeAfterResponse;
    _scratchPos = headEnd + 4;
    _state = State::SizeLine;
    return true;
}

bool ResponseDecoder::readSizeLine() {
    if (heldBytes() < sizeLineLength) {
        compactScratch();
        return false;
    }
    const size_t chunkSize = parseSizeLine(held());
    _scratchPos += sizeLineLength;
    if (chunkSize == 0) {
        _state = State::LastChunkEnd;
        return true;
    }
    korvelAssert(chunkSize >= ProtoHeader::wireSize(), "Chunk smaller than ProtoHeader");
    _chunkSize = chunkSize;
    if (_chunkSize - ProtoHeader::wireSize() > _inBuf->capacity()) {
        throw ProtocolException("Server proto payload exceeds client inbuf capacity");
    }
    _state = State::PacketHeader;
    return true;
}

bool ResponseDecoder::readPacketHeader() {
    if (heldBytes() < ProtoHeader::wireSize()) {
        compactScratch();
        return false;
    }
    _header = ProtoHeader::decode(held(), ProtoHeader::wireSize());
    _scratchPos += ProtoHeader::wireSize();
    const size_t payload = _chunkSize - ProtoHeader::wireSize();
    _inBuf->clear();
    std::span<char> leading;
    if (payload >= minPlacedPayload) {
        leading = _reader.leadingPayloadTarget(_header, payload);
        korvelAssert(leading.size() <= payload, "Placed {} bytes of a payload of {}", leading.size(), payload);
    }
    _placed = leading.size();
    _buffers[0] = {leading.data(), _placed};
    _buffers[1] = {_inBuf->storage(), payload - _placed};
    _payloadTargets = 0;
    _scratchPos += fillVectors(std::span(_buffers.data(), 2), _payloadTargets, held(), heldBytes());
    if (heldBytes() == 0) {
        _scratchPos = _scratchLen = 0;
    }
    _state = State::Payload;
    return true;
}

bool ResponseDecoder::payloadComplete() {
    // Vectors of length 0 (nothing placed, an empty payload) are full from the start.
    while (_payloadTargets < 2 && _buffers[_payloadTargets].iov_len == 0) {
        ++_payloadTargets;
    }
    if (_payloadTargets < 2) {
        return false;
    }
    _inBuf->setSize(_chunkSize - ProtoHeader::wireSize() - _placed);
    _state = State::ChunkEnd;
    return true;
}

bool ResponseDecoder::readChunkEnd() {
    if (heldBytes() < 2) {
        compactScratch();
        return false;
    }
    checkCrlf(held());
    _scratchPos += 2;
    _state = State::SizeLine;
    return true;
}

void ResponseDecoder::compactScratch() {
    const size_t n = heldBytes();
    std::memmove(_scratch.data(), held(), n);
    _scratchPos = 0;
    _scratchLen = n;
}

std::span<iovec> ResponseDecoder::receiveBuffers() {
    checkUsable();
    _buffers[2] = {_scratch.data() + _scratchLen, scratchCapacity - _scratchLen};
    switch (_state) {
        case State::Ended:
        case State::Failed:
            return {};
        case State::Payload:
            // Vectors of length 0 are full already. The framing after the packet (its CR LF, the
            // next size line and header, a short packet) arrives in the same read into the scratch
            // room behind it.
            while (_payloadTargets < 2 && _buffers[_payloadTargets].iov_len == 0) {
                ++_payloadTargets;
            }
            return std::span(_buffers).subspan(_payloadTargets);
        default:
            return std::span(_buffers).subspan(2);
    }
}

void ResponseDecoder::received(size_t n) {
    if (_state == State::Payload) {
        n -= fillVectors(std::span(_buffers.data(), 2), _payloadTargets, nullptr, n);
    }
    korvelAssert(n <= scratchCapacity - _scratchLen, "Received {} bytes into {} bytes of room", n,
                 scratchCapacity - _scratchLen);
    _scratchLen += n;
}

std::pair<ResponseDecoder::Event, size_t> ResponseDecoder::feed(std::span<const char> bytes) {
    size_t taken = 0;
    for (;;) {
        const Event event = poll();
        if (event != Event::NeedBytes || taken == bytes.size()) {
            return {event, taken};
        }
        const std::span<const char> rest = bytes.subspan(taken);
        size_t copied;
        if (_state == State::Payload) {
            // Straight into the packet's targets; only the framing after it goes through the scratch.
            copied = fillVectors(std::span(_buffers.data(), 2), _payloadTargets, rest.data(), rest.size());
        } else {
            copied = std::min(rest.size(), scratchCapacity - _scratchLen);
            std::memcpy(_scratch.data() + _scratchLen, rest.data(), copied);
            _scratchLen += copied;
        }
        taken += copied;
    }
}

ResponseDecoder::Phase ResponseDecoder::phase() const {
    switch (_state) {
        case State::Head:
            return Phase::Head;
        case State::PacketHeader:
        case State::Payload:
            return Phase::Packet;
        case State::Ended:
            return Phase::Ended;
        default:
            return Phase::ChunkFraming;
    }
}

}  // namespace net::proto

// Fuzz target: a whole response (HTTP head, chunks, packets) handed straight to a ResponseDecoder,
// in pieces whose sizes the input chooses, once fed and once received into its buffers one byte
// at a time: both must tell the same story.
//
// Input: byte 0 = schedule count n (bits 0-2); then n bytes, piece size = byte + 1, used in turn;
// the rest is the response. With n = 0 the response is fed in one piece. Every run must end in
// the response's end, a wait for more bytes, or a KorvelException; every batch handed over must be
// readable to its last byte and backed by the bytes given.
#include "errors/KorvelException.h"
#include "fuzz/DataframeImage.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/RecycledLocalMemory.h"
#include "net/korvel_proto_client/ResponseDecoder.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using net::proto::ResponseDecoder;
using Event = ResponseDecoder::Event;

// Far below the longest input, so that payloads beyond the capacity arrive with real bytes.
constexpr size_t inBufCapacity = 1024;

std::vector<std::string_view> cutIntoPieces(fuzz::FuzzInput& in) {
    std::vector<size_t> schedule;
    for (int i = 0; i < (in.byte() & 0x07); ++i) {
        schedule.push_back(size_t{in.byte()} + 1);
    }
    std::vector<std::string_view> pieces;
    for (size_t i = 0; !in.empty(); ++i) {
        pieces.push_back(schedule.empty() ? in.rest() : in.bytes(schedule[i % schedule.size()]));
    }
    return pieces;
}

// The events of one decoding, with each batch's shape and the outcome or failure, as text.
class Run {
public:
    explicit Run(size_t streamSize)
        : _streamSize(streamSize),
          _inBuf(inBufCapacity),
          _embeddings(fuzz::localMemoryForRun().storageRecycler().get()),
          _decoder(&fuzz::localMemoryForRun(), &_inBuf, &_embeddings, nullptr, &_limit) {
        _limit.start(std::nullopt);
    }

    std::string fed(const std::vector<std::string_view>& pieces) {
        return guarded([&] {
            for (std::string_view piece : pieces) {
                while (!piece.empty() && !_decoder.ended()) {
                    const auto [event, taken] = _decoder.feed(piece);
                    piece.remove_prefix(taken);
                    note(event);
                }
            }
            drain();
        });
    }

    std::string receivedByteByByte(const std::vector<std::string_view>& pieces) {
        return guarded([&] {
            for (std::string_view piece : pieces) {
                for (char byte : piece) {
                    drain();
                    if (_decoder.ended()) {
                        return;
                    }
                    const std::span<iovec> buffers = _decoder.receiveBuffers();
                    fuzz::check(!buffers.empty() && buffers[0].iov_len > 0, "a decoder that needs bytes has no room");
                    std::memcpy(buffers[0].iov_base, &byte, 1);
                    _decoder.received(1);
                }
            }
            drain();
        });
    }

private:
    template <class Decode>
    std::string guarded(Decode decode) {
        try {
            decode();
            _story += _decoder.ended() ? "end" : "more";
        } catch (const FatalException& e) {
            fuzz::check(std::string_view(e.what()).find("'chunkSize >= ProtoHeader::wireSize()'") !=
                            std::string_view::npos,
                        e.what());
            _story += "assertion";
        } catch (const KorvelException& e) {
            _story += std::string("failed: ") + e.what();
        }
        return _story;
    }

    void drain() {
        for (Event event; !_decoder.ended() && (event = _decoder.poll()) != Event::NeedBytes;) {
            note(event);
        }
    }

    void note(Event event) {
        if (event == Event::Batch) {
            const fuzz::DataframeImage image = fuzz::imageOf(*_decoder.batch().columns);
            fuzz::check(image.decodedWeight <= _streamSize, "a batch holds more values than the bytes given");
            _story += "batch " + std::to_string(image.decodedWeight) + " " +
                      std::to_string(std::hash<std::string>{}(image.bytes)) + "; ";
        } else if (event == Event::Head) {
            _story += "head; ";
        }
    }

    size_t _streamSize;
    net::proto::KorvelProtoInBuf _inBuf;
    net::proto::EmbeddingBuffer _embeddings;
    net::proto::ResultMemoryLimit _limit;
    ResponseDecoder _decoder;
    std::string _story;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::vector<std::string_view> pieces = cutIntoPieces(in);
    size_t streamSize = 0;
    for (std::string_view piece : pieces) {
        streamSize += piece.size();
    }
    const std::string fed = Run(streamSize).fed(pieces);
    const std::string received = Run(streamSize).receivedByteByByte(pieces);
    fuzz::check(fed == received, "feeding and receiving byte by byte disagree: " + fed + " | " + received);
    return 0;
}

// Fuzz target: SCHEMA and DATA payload sequences fed straight to KorvelProtoDecoder, as the packet
// loop feeds them, with the decoded columns checked after every payload and every batch compared
// with a second decoding of the same bytes in which each run of DATA payloads is one payload.
//
// Input: records. Record byte r: r % 4 == 0 SCHEMA and 1 DATA, each followed by a little-endian
// 16-bit length and that many payload bytes (fewer at the end of the input); 2 BATCH_END; 3 END
// (which stops the sequence). The decoder may refuse the bytes with a KorvelException at any
// point; it must never fail an assertion, crash, leak or hand over columns that disagree with the
// announced row counts or with the other decoding.
#include "errors/KorvelException.h"
#include "fuzz/DataframeImage.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/RecycledLocalMemory.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/columns/Column.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using net::proto::KorvelProtoDecoder;
using net::proto::MessageTypes;

struct Packet {
    MessageTypes type;
    std::string payload;
};

std::vector<Packet> readPackets(fuzz::FuzzInput& in) {
    std::vector<Packet> packets;
    while (!in.empty()) {
        const auto type = static_cast<MessageTypes>(in.byte() % 4);
        if (type == MessageTypes::SCHEMA || type == MessageTypes::DATA) {
            const uint16_t length = in.word16();
            packets.push_back({type, std::string(in.bytes(length))});
        } else {
            packets.push_back({type, {}});
        }
    }
    return packets;
}

// The same sequence with every run of consecutive DATA payloads joined into one payload.
std::vector<Packet> joinDataRuns(const std::vector<Packet>& packets) {
    std::vector<Packet> joined;
    for (const Packet& packet : packets) {
        if (packet.type == MessageTypes::DATA && !joined.empty() && joined.back().type == MessageTypes::DATA) {
            joined.back().payload += packet.payload;
        } else {
            joined.push_back(packet);
        }
    }
    return joined;
}

// Every column before the one being decoded holds its announced rows, the one being decoded at
// most those, and the ones after it none yet.
void checkProgress(const db::Dataframe& df, const std::vector<KorvelProtoDecoder::DecodedColumnSchema>& schemas,
                   const KorvelProtoDecoder::DecodeContext& ctx) {
    fuzz::check(df.size() == schemas.size(), "the dataframe and the schema differ in column count");
    fuzz::check(ctx.colIndex <= schemas.size(), "the decoder is past the last column");
    for (size_t i = 0; i < df.size(); ++i) {
        const db::Column* col = df.getColumnAt(i);
        if (col->getContainerKind() != db::ContainerKind::Vector) {
            fuzz::check(col->size() <= 1, "a constant column holds more than one value");
            continue;
        }
        const size_t rows = schemas[i].state.rowCount;
        if (i < ctx.colIndex) {
            fuzz::check(col->size() == rows, "a completed column does not hold its announced rows");
        } else if (i == ctx.colIndex) {
            fuzz::check(col->size() <= rows, "a column holds more rows than announced");
        } else {
            fuzz::check(col->size() == 0, "a column not yet reached holds rows");
        }
    }
}

// The packet loop's use of the decoder, on its own objects; returns the image of every batch
// handed over, or nothing when the decoder refused the bytes.
class DecodeRun {
public:
    DecodeRun(db::LocalMemory* mem, size_t capacity)
        : _inBuf(capacity), _decoder(mem, &_manager, &_inBuf, &_embeddings) {}

    std::optional<std::vector<std::string>> run(const std::vector<Packet>& packets, size_t inputSize) {
        try {
            for (const Packet& packet : packets) {
                if (!handle(packet, inputSize)) {
                    break;
                }
            }
            return std::move(_batches);
        } catch (const FatalException& e) {
            fuzz::fail(e.what());
        } catch (const KorvelException&) {
            return std::nullopt;
        }
    }

private:
    // False once the sequence has ended.
    bool handle(const Packet& packet, size_t inputSize) {
        switch (packet.type) {
            case MessageTypes::SCHEMA:
                load(packet.payload);
                _decoder.decodeIncomingChunkHeader(&_df, _schemas);
                return true;
            case MessageTypes::DATA:
                load(packet.payload);
                _decoder.decodeIncomingChunk(&_df, _schemas);
                checkProgress(_df, _schemas, _decoder.context());
                return true;
            case MessageTypes::BATCH_END:
                deliver(inputSize);
                _df.clear();
                for (KorvelProtoDecoder::DecodedColumnSchema& schema : _schemas) {
                    schema.state.resetForBatch();
                }
                _decoder.reset();
                return true;
            default:
                if (_batches.empty()) {
                    deliver(inputSize);
                }
                return false;
        }
    }

    void deliver(size_t inputSize) {
        _decoder.checkBatchComplete(_schemas);
        fuzz::DataframeImage image = fuzz::imageOf(_df);
        fuzz::check(image.decodedWeight <= inputSize, "a batch holds more values than the bytes received");
        _batches.push_back(std::move(image.bytes));
    }

    void load(const std::string& payload) {
        _inBuf.clear();
        std::memcpy(_inBuf.storage(), payload.data(), payload.size());
        _inBuf.setSize(payload.size());
    }

    db::DataframeManager _manager;
    db::Dataframe _df;
    std::vector<KorvelProtoDecoder::DecodedColumnSchema> _schemas;
    net::proto::KorvelProtoInBuf _inBuf;
    net::proto::EmbeddingBuffer _embeddings;
    KorvelProtoDecoder _decoder;
    std::vector<std::string> _batches;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::vector<Packet> packets = readPackets(in);
    const size_t capacity = std::max<size_t>(size, 1);
    db::LocalMemory& mem = fuzz::localMemoryForRun();
    const auto split = DecodeRun(&mem, capacity).run(packets, size);
    const auto joined = DecodeRun(&mem, capacity).run(joinDataRuns(packets), size);
    // Cuts can only add refusals (an item that must travel whole was cut), never remove one.
    if (split) {
        fuzz::check(joined.has_value(), "the joined payloads were refused although the cut ones were accepted");
        fuzz::check(*split == *joined, "cutting the DATA payloads differently changed the decoded values");
    }
    return 0;
}

// Fuzz target: a whole response stream (HTTP head, chunks, packets) sent by a loopback peer to a
// real KorvelClient::sendQuery, in pieces whose sizes the input chooses.
//
// Input: byte 0 = schedule count n (bits 0-2) and "wait for drain" (bit 3); then n bytes, piece
// size = byte + 1, used in turn; the rest is the stream. With n = 0 the stream goes in one write.
// Every run must end in a result (connection still open) or a KorvelException (connection closed),
// and every batch handed over must be readable to its last byte and backed by received bytes.
#include "errors/KorvelException.h"
#include "fuzz/DataframeImage.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/LoopbackPeer.h"
#include "fuzz/RecycledLocalMemory.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/KorvelClientTestPeer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// Far below the longest input, so that payloads beyond the capacity arrive with real bytes.
constexpr size_t inBufCapacity = 1024;

std::vector<std::string_view> cutIntoPieces(fuzz::FuzzInput& in, bool* waitForDrain) {
    const uint8_t control = in.byte();
    *waitForDrain = (control & 0x08) != 0;
    std::vector<size_t> schedule;
    for (int i = 0; i < (control & 0x07); ++i) {
        schedule.push_back(size_t{in.byte()} + 1);
    }
    std::vector<std::string_view> pieces;
    for (size_t i = 0; !in.empty(); ++i) {
        pieces.push_back(schedule.empty() ? in.rest() : in.bytes(schedule[i % schedule.size()]));
    }
    return pieces;
}

void checkBatch(const db::Dataframe* df, size_t streamSize) {
    fuzz::check(df != nullptr, "the callback was given no dataframe");
    const fuzz::DataframeImage image = fuzz::imageOf(*df);
    fuzz::check(image.decodedWeight <= streamSize, "a batch holds more values than the bytes received");
}

// A chunk shorter than a packet header fails this assertion by design; any other assertion that
// server bytes reach is a finding.
bool isChunkSizeAssertion(const FatalException& e) {
    return std::string_view(e.what()).find("'chunkSize >= ProtoHeader::wireSize()'") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    bool waitForDrain = false;
    const std::vector<std::string_view> pieces = cutIntoPieces(in, &waitForDrain);
    size_t streamSize = 0;
    for (std::string_view piece : pieces) {
        streamSize += piece.size();
    }

    net::proto::KorvelClient client("127.0.0.1", fuzz::LoopbackListener::instance().portText(),
                                    &fuzz::localMemoryForRun(), inBufCapacity);
    client.connect();
    fuzz::LoopbackPeer peer(fuzz::LoopbackListener::instance().acceptOne());
    peer.start(pieces, net::proto::KorvelClientTestPeer::socket(client), waitForDrain);
    try {
        const net::proto::QueryOutcome result =
            client.sendQuery("MATCH (n) RETURN n", [&](const db::Dataframe* df) { checkBatch(df, streamSize); });
        fuzz::check(client.isConnected(), "a query that returned a result closed the connection");
        fuzz::check(result.errorMessage.size() <= streamSize, "an error text longer than the stream");
    } catch (const FatalException& e) {
        fuzz::check(isChunkSizeAssertion(e), e.what());
        fuzz::check(!client.isConnected(), "a failed query left the connection open");
    } catch (const KorvelException&) {
        fuzz::check(!client.isConnected(), "a failed query left the connection open");
    }
    peer.clientStopped();
    client.disconnect();
    peer.finish();
    return 0;
}

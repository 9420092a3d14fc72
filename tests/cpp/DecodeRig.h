// Test rig around one decoder: the per-query objects the packet loop creates, fed payload by
// payload as the packet loop feeds them.
#pragma once

#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace net::proto::test {

struct DecodeRig {
    static constexpr size_t inBufCapacity = 65536;

    explicit DecodeRig(db::LocalMemory& mem) : inBuf(inBufCapacity), decoder(&mem, &manager, &inBuf, &embeddings) {}

    void schema(std::string_view payload) {
        load(payload);
        decoder.decodeIncomingChunkHeader(&df, schemas);
    }
    void data(std::string_view payload) {
        load(payload);
        decoder.decodeIncomingChunk(&df, schemas);
    }
    // What the packet loop does at BATCH_END, after the check and the callback.
    void endBatch() {
        df.clear();
        for (KorvelProtoDecoder::DecodedColumnSchema& s : schemas) {
            s.state.resetForBatch();
        }
        decoder.reset();
    }

    // The column at `position` as class C; a column of another class fails the test.
    template <class C>
    C& column(size_t position) {
        auto* col = dynamic_cast<C*>(df.getColumnAt(position));
        if (col == nullptr) {
            ADD_FAILURE() << "column " << position << " is a " << df.getColumnAt(position)->getTypeName();
            throw std::logic_error("column of an unexpected class");
        }
        return *col;
    }

    db::DataframeManager manager;
    db::Dataframe df;
    std::vector<KorvelProtoDecoder::DecodedColumnSchema> schemas;
    KorvelProtoInBuf inBuf;
    EmbeddingBuffer embeddings;
    KorvelProtoDecoder decoder;

private:
    void load(std::string_view payload) {
        ASSERT_LE(payload.size(), inBufCapacity);
        inBuf.clear();
        std::memcpy(inBuf.storage(), payload.data(), payload.size());
        inBuf.setSize(payload.size());
    }
};

}  // namespace net::proto::test

// Test encoder of result batches: writes columns in their wire encoding through the sender's output
// buffer, so that the DATA payloads are cut exactly where a server cuts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace db {
class Column;
}

namespace net::proto::test {

struct EncodedBatch {
    // One DATA payload per flush of the output buffer.
    std::vector<std::string> payloads;
    // The largest item written whole; the smallest legal buffer capacity is one more.
    size_t largestWholeItem = 0;
    // Bytes of the whole batch stream.
    size_t streamSize = 0;
};

// Encodes the values of `columns` (of the 35 classes a schema can create), column after column,
// through a KorvelProtoOutBuf of `capacity` bytes whose buffer-full callback emits one payload.
EncodedBatch encodeBatch(const std::vector<const db::Column*>& columns, size_t capacity);

// The stream of encodeBatch as one payload.
std::string batchStream(const std::vector<const db::Column*>& columns);

struct SchemaEntry {
    uint32_t type;
    uint8_t kind;
    std::string name;
};

// A SCHEMA payload: column count, then per column its header and name.
std::string schemaPayload(const std::vector<SchemaEntry>& entries);

}  // namespace net::proto::test

// The sender's side of every column encoding, written through KorvelProtoOutBuf.
#include "tests/cpp/BatchEncoder.h"

#include "net/korvel_proto_common/KorvelProtoHeaders.h"
#include "net/korvel_proto_common/KorvelProtoOutBuf.h"
#include "storage/columns/Column.h"
#include "tests/cpp/WireCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace net::proto::test {

namespace {

// Writes items into the output buffer: whole items never cut, cuttable runs cut at the buffer's end.
class BatchWriter {
public:
    explicit BatchWriter(size_t capacity) : _buf(capacity) {
        // The callback keeps a pointer to this object, so the writer must stay where it was built.
        // It runs in the middle of a copy, and the copy goes on into the buffer that flush has
        // just emptied.
        _buf.setOnBufferFullCallBack([this] { flush(); });
    }
    // A copy would carry a callback that still points at the first writer and flushes that one.
    // Declaring the copy operations deleted also keeps the compiler from adding move operations.
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    void whole(const void* src, size_t len) {
        // Recorded before the copy, because encodeBatch reports the maximum as the bound for legal
        // capacities. Only whole items count here; a cuttable run may be longer than the buffer.
        _batch.largestWholeItem = std::max(_batch.largestWholeItem, len);
        _batch.streamSize += len;
        _buf.copyFixedLenData(src, len);
    }
    template <class T>
    void wholeValue(const T& value) {
        // The value goes out as its bytes in memory, which is only meaningful for types that can
        // be copied as raw bytes.
        static_assert(std::is_trivially_copyable_v<T>);
        whole(&value, sizeof(T));
    }
    // A 32-bit count or length followed, in the same whole item, by `rest`.
    void wholeWithCount(uint32_t count, const std::string& rest = {}) {
        std::string item(reinterpret_cast<const char*>(&count), sizeof(count));
        // Both parts are joined so that the buffer sees one contiguous item and cannot cut between
        // them. The joined temporary lives until the call has returned, so the pointer stays valid
        // for the copy.
        whole((item + rest).data(), sizeof(count) + rest.size());
    }
    void cuttable(const void* src, size_t len) {
        _batch.streamSize += len;
        _buf.copyVarLenData(src, len);
    }

    EncodedBatch finish() {
        // The last, partly filled buffer has to be flushed by hand. An empty buffer adds no
        // payload, so encoding no columns gives an empty payload list. The batch is moved out, so
        // the writer is finished after this call.
        if (_buf.size() > 0) {
            flush();
        }
        return std::move(_batch);
    }

private:
    void flush() {
        // The bytes are copied into a string of their own before the reset, since the next payload
        // reuses the same buffer.
        _batch.payloads.emplace_back(_buf.data(), _buf.size());
        _buf.reset();
    }

    KorvelProtoOutBuf _buf;
    EncodedBatch _batch;
};

template <class T>
uint32_t count32(const T& values) {
    EXPECT_LE(values.size(), std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(values.size());
}

// A type that is neither listed here nor an EntityList counts as fixed width. A new view-like type
// left out of this list could still pass the static_assert in wholeValue, and its pointer and size
// would be written instead of its contents.
template <class T>
constexpr bool isLengthPrefixed =
    std::is_same_v<T, std::string> || std::is_same_v<T, Embedding> || std::is_same_v<T, IdList>;

template <class T>
constexpr bool isFixedWidth = !isLengthPrefixed<T> && !std::is_same_v<T, db::EntityList>;

// Bytes of a length-prefixed value (text, embedding, identifier list).
const void* bytesOf(const std::string& text) { return text.data(); }
size_t byteLength(const std::string& text) { return text.size(); }
const void* bytesOf(const Embedding& floats) { return floats.data(); }
size_t byteLength(const Embedding& floats) { return floats.size_bytes(); }
const void* bytesOf(const IdList& ids) { return ids.data(); }
// sizeof does not evaluate ids[0], so an empty list is fine and gives 0 bytes.
size_t byteLength(const IdList& ids) { return ids.size() * sizeof(ids[0]); }

// The prefix counts bytes, not elements: an embedding of 3 floats is announced as 12. The prefix
// is a whole item and the contents are cuttable, so a payload may end right after the prefix or
// anywhere inside the contents.
template <class T>
void writeLengthPrefixed(BatchWriter& out, const T& value) {
    out.wholeWithCount(static_cast<uint32_t>(byteLength(value)));
    out.cuttable(bytesOf(value), byteLength(value));
}

// The entry is put together field by field, one flag byte and then the id, so padding inside the
// struct never reaches the stream.
std::string entryBytes(const db::EntityList::Entry& entry) {
    std::string bytes(1, static_cast<char>(entry.isEdge));
    bytes.append(reinterpret_cast<const char*>(&entry.id), sizeof(entry.id));
    return bytes;
}

void writeEntityList(BatchWriter& out, const db::EntityList& list) {
    const auto& entries = list.getEntries();
    if (entries.empty()) {
        out.wholeWithCount(0);
        return;
    }
    // The count travels with the first entry.
    out.wholeWithCount(count32(entries), entryBytes(entries[0]));
    // Starts at 1 because entry 0 went out with the count. Each later entry is a whole item of its
    // own, so a payload can end between two entries but not within one.
    for (size_t i = 1; i < entries.size(); ++i) {
        const std::string bytes = entryBytes(entries[i]);
        out.whole(bytes.data(), bytes.size());
    }
}

template <class T>
void writeBitmap(BatchWriter& out, const std::vector<std::optional<T>>& values) {
    // One bit per row, rounded up to full 64-bit words: 65 rows take (65 + 63) / 64 = 2 words, or
    // 16 bytes. Row 70 is bit 6 of word 1. Bits past the last row stay zero.
    std::vector<uint64_t> words((values.size() + 63) / 64, 0);
    for (size_t row = 0; row < values.size(); ++row) {
        if (values[row]) {
            words[row / 64] |= uint64_t{1} << (row % 64);
        }
    }
    out.cuttable(words.data(), words.size() * sizeof(uint64_t));
}

template <class T>
void write(BatchWriter& out, const db::ColumnVector<T>& col) {
    const auto& values = col.getValues();
    out.wholeWithCount(count32(values));
    for (const T& value : values) {
        // An EntityList is neither fixed width nor length-prefixed, so it needs this branch; the
        // last one would look for a bytesOf overload that does not exist.
        if constexpr (std::is_same_v<T, db::EntityList>) {
            writeEntityList(out, value);
        } else if constexpr (isFixedWidth<T>) {
            out.wholeValue(value);
        } else {
            writeLengthPrefixed(out, value);
        }
    }
}

// Overload resolution prefers this version for optional values because it is the more specialized
// one. The stream is the row count, the presence bitmap, then something for each row, present or
// not.
template <class T>
void write(BatchWriter& out, const db::ColumnVector<std::optional<T>>& col) {
    const auto& values = col.getValues();
    out.wholeWithCount(count32(values));
    // An empty column is just its zero count, with no bitmap after it.
    if (values.empty()) {
        return;
    }
    writeBitmap(out, values);
    for (const std::optional<T>& value : values) {
        if constexpr (isFixedWidth<T>) {
            // An absent row still has its slot, written as zeros.
            out.wholeValue(value.value_or(T{}));
        } else if (value) {
            writeLengthPrefixed(out, *value);
        } else {
            // A present but empty value also writes a zero length, so only the bitmap tells the
            // two apart.
            out.wholeWithCount(0);
        }
    }
}

template <class T>
void write(BatchWriter& out, const db::ColumnConst<T>& col) {
    // The null constant adds no bytes at all; its kind code already says everything.
    if constexpr (std::is_same_v<T, db::PropertyNull>) {
        return;
    } else if constexpr (isFixedWidth<T>) {
        out.wholeValue(col.getValue());
    } else {
        writeLengthPrefixed(out, col.getValue());
    }
}

template <class T>
void write(BatchWriter& out, const db::ColumnConst<std::optional<T>>& col) {
    const std::optional<T>& value = col.getValue();
    if (!value) {
        // An absent constant is this single byte. Unlike an absent row of a fixed-width vector, it
        // leaves no zeroed slot behind.
        out.wholeValue(uint8_t{0});
        return;
    }
    std::string item(1, '\1');
    if constexpr (isFixedWidth<T>) {
        // Flag and value form one whole item: an optional double takes 1 + 8 = 9 bytes.
        item.append(reinterpret_cast<const char*>(&*value), sizeof(T));
        out.whole(item.data(), item.size());
    } else {
        // The presence byte travels with the length; the bytes may be cut.
        const auto length = static_cast<uint32_t>(byteLength(*value));
        item.append(reinterpret_cast<const char*>(&length), sizeof(length));
        out.whole(item.data(), item.size());
        out.cuttable(bytesOf(*value), length);
    }
}

void writeColumn(BatchWriter& out, const db::Column* column) {
    bool written = false;
    forEachWireCase([&]<class W>() {
        // The visit cannot be left early, so the flag turns the remaining cases into no-ops once
        // one has matched. The equal kind code is what makes the static_cast below valid.
        if (!written && column->getKind() == W::Column::kindCode) {
            write(out, static_cast<const typename W::Column&>(*column));
            written = true;
        }
    });
    if (!written) {
        // This marks the test as failed but does not stop it: the following columns are still
        // encoded, into a stream that lacks this one.
        ADD_FAILURE() << "no wire encoding for column kind " << column->getKind();
    }
}

}  // namespace

EncodedBatch encodeBatch(const std::vector<const db::Column*>& columns, size_t capacity) {
    // One writer serves all columns and nothing is flushed between them, so a payload can hold the
    // end of one column and the start of the next.
    BatchWriter out(capacity);
    for (const db::Column* column : columns) {
        writeColumn(out, column);
    }
    return out.finish();
}

std::string batchStream(const std::vector<const db::Column*>& columns) {
    std::string stream;
    // Any capacity above the largest whole item gives the same stream.
    for (const std::string& payload : encodeBatch(columns, 4096).payloads) {
        stream += payload;
    }
    return stream;
}

std::string schemaPayload(const std::vector<SchemaEntry>& entries) {
    std::string payload(sizeof(uint32_t), '\0');
    const auto count = static_cast<uint32_t>(entries.size());
    std::memcpy(payload.data(), &count, sizeof(count));
    for (const SchemaEntry& entry : entries) {
        char header[ColumnWireHeader::wireSize()];
        // The header carries the name's length in bytes. The name follows without a terminator, so
        // that length is the only mark of where the next header starts.
        ColumnWireHeader{static_cast<uint32_t>(entry.name.size()), entry.type, entry.kind}.encode(header);
        payload.append(header, sizeof(header));
        payload += entry.name;
    }
    return payload;
}

}  // namespace net::proto::test

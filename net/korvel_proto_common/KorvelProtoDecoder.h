// Decoder of SCHEMA and DATA payloads into the columns of a result dataframe, resumable at every
// packet boundary.
#pragma once

#include "net/korvel_proto_common/KorvelProtoHeaders.h"
#include "storage/columns/ID.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db {
class Column;
template <class T>
class ColumnConst;
template <class T>
class ColumnVector;
class Dataframe;
class DataframeManager;
class EntityList;
class LocalMemory;
class StorageRecycler;
}  // namespace db

namespace db::arrow {
struct PackedColumn;
}

namespace net::proto {

class EmbeddingBuffer;
class KorvelProtoInBuf;

// One decoder serves one query. The SCHEMA payload creates one column per result column (from the
// pools of the LocalMemory, where they stay) and lists them in the dataframe; the DATA payloads of
// a batch form one byte stream, column after column, whose values are written straight into those
// columns. A payload may end anywhere the sender's framing allows: DecodeContext and each column's
// DfColumnState say where the next payload resumes (column, row, a run of bytes still to come).
// The decoder owns nothing it is given; the pointers must outlive it.
//
// Framing. The sender writes these items whole, never cut by a packet boundary: row counts, text and
// byte lengths, fixed-width values, the skipped slot of an absent row, entity entries, an optional
// constant's presence byte with the value or length after it, and an entity list's count with its
// first entry. Texts, embeddings, identifier lists and presence bitmaps may be cut anywhere. A
// payload that ends inside a whole item breaks the framing; decoding on would misread every later
// byte, so it throws ProtocolException
//   "Framing error in column <position>: <item> cut by a packet boundary"
// with <item> one of "row count", "value", "length", "entity count", "presence byte and its value";
// an entity entry cut (also one cut off from its list's count) throws
//   "Entity List Entry can't be broken up across packet/buffer boundaries".
// Lengths: an embedding's byte length must be a multiple of 4 and an identifier list's a multiple of
// 8, else ProtocolException "Embedding byte length <B> in column <position> is not a multiple of 4"
// (or "Identifier list byte length <B> in column <position> is not a multiple of 8").
//
// Memory follows the bytes received, never a count announced on the wire: value vectors, strings,
// identifier lists, entity lists, bitmaps and embeddings grow as their bytes arrive (with geometric
// growth capped at the announced size), and a schema's column count must be backed by 9 bytes per
// column before the schema vector is resized. Until a cut value is complete, its column holds a
// partial value (a shorter text, an identifier list or embedding of the room taken so far).
//
// Every failure caused by received bytes is a ProtocolException; broken invariants of the caller
// (null dataframe, a schema vector that does not belong to the dataframe) fail assertions
// (FatalException). After a failure the query must be abandoned; the values decoded so far stay in
// the columns.
class KorvelProtoDecoder {
public:
    using IdList = std::vector<db::ID<unsigned long, 0>>;

    // An embedding whose floats are still arriving: the span stored in its column, the run of
    // floats in the embedding buffer and how many floats that run holds so far.
    struct PendingEmbedding {
        std::span<const float>* value;
        float* floats;
        size_t floatCount;
    };

    // Where the rest of a run cut by a packet boundary goes: a text, an identifier list, a presence
    // bitmap, the byte block of packed texts (each grows as its bytes arrive) or an embedding;
    // std::monostate when none is pending. The target is the value being decoded, which nothing
    // moves until the run is complete.
    using PendingData = std::variant<std::monostate, std::string*, IdList*, std::vector<uint64_t>*,
                                     std::vector<char>*, PendingEmbedding>;

    struct DecodeContext {
        // Position of the column being decoded, in the dataframe and in the schema vector.
        size_t colIndex = 0;
        // Rows of that column already decoded in this batch.
        size_t rowIndex = 0;
        // Holds the current payload; not owned.
        KorvelProtoInBuf* inBuf = nullptr;
        PendingData pendingData;
        // Total byte length of the pending run, and its bytes received so far.
        size_t pendingSize = 0;
        size_t pendingReceived = 0;
        // Whether the batch has received any DATA bytes yet.
        bool dataReceived = false;
        // Whether a text decoded into a column in this batch has a byte outside ASCII: only then
        // are its text columns worth checking for well-formed UTF-8.
        bool nonAsciiText = false;
    };

    // Decoding state of one column within a batch.
    struct DfColumnState {
        // 0 until the presence bitmap has been set up for the batch, then the rows it covers.
        size_t bitmapRowCount = 0;
        // Presence bits of a nullable vector column, bit r of word r / 64 for row r.
        std::vector<uint64_t> bitmap;
        // The column's row count in this batch; 0 = not read yet (or read as 0).
        uint32_t rowCount = 0;
        // Entity list column: entries of the list being decoded that are still to come.
        uint32_t entriesLeft = 0;

        // Done for every column at the end of a batch; the bitmap keeps its storage.
        void resetForBatch();
    };

    struct DecodedColumnSchema {
        ColumnWireHeader header{};
        // The named column's name is a view of this string.
        std::string name;
        DfColumnState state;
    };

    KorvelProtoDecoder(db::LocalMemory* mem, db::DataframeManager* dfManager, KorvelProtoInBuf* inBuf,
                       EmbeddingBuffer* embeddingBuffer);
    KorvelProtoDecoder(const KorvelProtoDecoder&) = delete;
    KorvelProtoDecoder& operator=(const KorvelProtoDecoder&) = delete;

    // Starts the next batch at its first column, with no pending run. The column states are reset
    // by the caller (DfColumnState::resetForBatch).
    void reset();

    // Decodes the current payload as a schema: one new column per entry, named by the entry and
    // added to df with consecutive tags. colSchemas is resized to the column count and must not be
    // resized again while the names are used. An unsupported (type, kind) pair throws
    // ProtocolException before anything is allocated for its entry; the entries before it stay.
    // A second schema for a dataframe that has columns already throws ProtocolException: it would
    // rewrite the strings that the existing names view.
    void decodeIncomingChunkHeader(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas);

    // Makes the vector columns of texts and embeddings (plain and nullable) and of nullable numbers
    // and bools decode into targets[column position], packed as Arrow lays them out (PackedColumn),
    // instead of into their columns, which stay empty; the other columns are not affected. Set
    // before the schema, which sizes `targets` to the column count; the caller takes or clears each
    // target's rows at the end of a batch. Every check, failure and text is the column path's;
    // besides, a batch whose texts (embeddings) in one column outgrow 32-bit offsets throws
    // KorvelException "Texts of column <position> outgrow the 2147483647 bytes that one batch column
    // can hold" ("Embeddings ... floats ..."). Null keeps every value in its column.
    void packColumns(std::vector<db::arrow::PackedColumn>* targets) { _packTargets = targets; }

    // Decodes the current payload as the next piece of the batch stream: first the rest of a pending
    // run, then the columns from colIndex on. Bytes after the batch's last column are ignored.
    void decodeIncomingChunk(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas);
    // Decodes columns from colIndex on until the payload is exhausted or the last column is complete.
    void decodeIncomingData(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas);

    // Room for the values that lead the next DATA payload of payloadBytes bytes, so that they are
    // received there instead of into the input buffer: when the batch stands inside a fixed-width
    // vector column whose row count is read, the column grows by the rest of its rows (at most the
    // whole values the payload can hold) and the context counts them as decoded. The payload's
    // other bytes are then decoded from the input buffer as usual. Empty when the batch does not
    // stand inside such a column; nothing changes then.
    std::span<char> takeLeadingValues(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas,
                                      size_t payloadBytes);

    // Throws ProtocolException unless the batch is whole: every column complete, or no DATA byte
    // received at all. Called before a batch is handed over, so that values cut short by a sender
    // that ends a batch too early are never taken for a result. Texts: "Batch ended inside a value
    // whose bytes were still arriving", "Batch ended before column <position> was complete".
    void checkBatchComplete(const std::vector<DecodedColumnSchema>& colSchemas) const;

    const DecodeContext& context() const { return _ctx; }

private:
    // Throws ProtocolException "Name of column <i> is not valid UTF-8 (byte <k>)" or "... holds a
    // NUL byte (byte <k>)": every way of reading a result gives the name as it is, or refuses it.
    static void checkColumnName(std::string_view name, size_t position);
    // The one place where columns are created for a result.
    db::Column* allocColumn(uint16_t kindCode);

    // Runs the step of the column's class; true when the column is complete for this batch.
    bool decodeColumnAt(db::Column* column, DecodedColumnSchema& schema);
    template <class T>
    bool decodeColumn(db::ColumnVector<T>* col, DfColumnState* state);
    template <class T>
    bool decodeColumn(db::ColumnVector<std::optional<T>>* col, DfColumnState* state);
    template <class T>
    bool decodeColumn(db::ColumnConst<T>* col, DfColumnState* state);
    template <class T>
    bool decodeColumn(db::ColumnConst<std::optional<T>>* col, DfColumnState* state);
    template <class T>
    bool decodeOptConst(db::ColumnConst<std::optional<T>>* col);

    bool readRowCount(DfColumnState* state);
    bool readBitmap(DfColumnState* state);
    template <class T>
    bool decodeFixedWidthRows(std::vector<T>& values, uint32_t rowCount);
    template <class T>
    std::span<char> takeLeadingRows(std::vector<T>& values, uint32_t rowCount, size_t payloadBytes);
    template <class T>
    bool decodeNullableFixedWidthRows(std::vector<std::optional<T>>& values, const DfColumnState& state);
    template <class T>
    bool decodeLengthPrefixedRows(std::vector<T>& values, uint32_t rowCount);
    bool decodeTextRows(std::vector<std::string>& texts, uint32_t rowCount);
    // Decodes the rows from `row` on whose length and text the payload holds whole; returns the
    // first row it did not decode.
    size_t decodeWholeTexts(std::vector<std::string>& texts, size_t row, uint32_t rowCount);
    // Whether a run of length-prefixed texts, as decodeWholeTexts took it, holds a byte outside ASCII.
    static bool hasNonAsciiText(const char* begin, const char* end);
    // Texts or embeddings (T) into a packed column.
    template <class T, bool Nullable>
    bool decodePackedRows(db::arrow::PackedColumn& packed, const DfColumnState& state);
    // As decodeWholeTexts, for packed rows; absent rows (of a nullable column) stay empty.
    template <class T, bool Nullable>
    size_t decodeWholePackedRows(db::arrow::PackedColumn& packed, const DfColumnState& state, size_t row);
    template <class T>
    void appendPackedOffset(db::arrow::PackedColumn& packed, uint32_t length) const;
    [[noreturn, gnu::cold]] void rejectPackedOverflow(bool texts) const;
    // The slots of nullable fixed-width values, as received, into a packed column.
    template <class T>
    bool decodePackedSlots(db::arrow::PackedColumn& packed, const DfColumnState& state);
    db::arrow::PackedColumn* packTarget() const;
    template <class T>
    bool decodeNullableLengthPrefixedRows(std::vector<std::optional<T>>& values, const DfColumnState& state);
    bool decodeEntityListRows(std::vector<db::EntityList>& values, DfColumnState* state);
    bool startEntityList(std::vector<db::EntityList>& values, DfColumnState* state);
    bool readEntities(db::EntityList& list, DfColumnState* state);

    // Reads a byte length and checks it against the element size of T's values.
    template <class T>
    uint32_t readValueLength();
    // Reserves room for the rows that can start in the current payload, each at least minRowBytes.
    template <class V>
    void reserveRowsOfPayload(V& values, uint32_t rowCount, size_t minRowBytes) const;

    // Reads a value of `length` bytes: at once when the payload holds all of them, else as a run
    // that the next payloads continue.
    void readValueBytes(std::string* text, uint32_t length);
    void readValueBytes(IdList* ids, uint32_t length);
    void readValueBytes(std::span<const float>* embedding, uint32_t length);
    void startRun(PendingData target, size_t size);
    // Moves as many bytes of the pending run as the payload holds into its target.
    void feedPendingRun();
    void appendEmbeddingBytes(PendingEmbedding& run, const char* src, size_t n);
    bool hasPendingRun() const;
    db::StorageRecycler* recycler() const;

    uint32_t readLength();
    // Whether an item of `width` bytes that the sender writes whole is present: false when the
    // payload is exhausted; a payload holding only part of it throws (framing error).
    bool hasWholeItem(size_t width, std::string_view item) const;
    // Throws the framing error when the payload holds part of an item of `width` bytes.
    void rejectCutItem(size_t width, std::string_view item) const;

    db::LocalMemory* _mem;
    db::DataframeManager* _dfManager;
    DecodeContext _ctx;
    EmbeddingBuffer* _embeddingBuffer;
    std::vector<db::arrow::PackedColumn>* _packTargets = nullptr;
};

}  // namespace net::proto

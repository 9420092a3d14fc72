// Decoding of schema payloads into result columns and of the batch stream into their values (the
// packed rows and the runs cut by packet boundaries have sources of their own).
#include "net/korvel_proto_common/KorvelProtoDecoder.h"

#include "net/korvel_proto_common/KorvelProtoDecoderInternal.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "net/korvel_proto_common/LittleEndian.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/HugePages.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/Utf8.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace net::proto {

using namespace decoding;


// Turns the payloads of a result into columns of a dataframe. The schema payload creates one
// column per header; each later payload first finishes a value cut by a packet boundary, then
// continues through the columns in order, where the column class picks the row loop. A loop that
// runs out of bytes returns false, and the column and row indexes in the context, with each
// column's own state, tell where the next payload resumes. Before another batch both need
// clearing, the context and the column states, because zero counts in a state mean that nothing
// was read yet.
void KorvelProtoDecoder::DfColumnState::resetForBatch() {
    bitmapRowCount = 0;
    bitmap.clear();
    rowCount = 0;
    entriesLeft = 0;
}

KorvelProtoDecoder::KorvelProtoDecoder(db::LocalMemory* mem, db::DataframeManager* dfManager,
                                       KorvelProtoInBuf* inBuf, EmbeddingBuffer* embeddingBuffer)
    : _mem(mem), _dfManager(dfManager), _embeddingBuffer(embeddingBuffer) {
    _ctx.inBuf = inBuf;
}

// Clears only the shared context. The column states are separate: a row count left over from the
// previous batch would make readRowCount skip the new one and take its bytes for values.
void KorvelProtoDecoder::reset() {
    _ctx.colIndex = 0;
    _ctx.rowIndex = 0;
    _ctx.pendingData = std::monostate{};
    _ctx.pendingSize = 0;
    _ctx.pendingReceived = 0;
    _ctx.dataReceived = false;
    _ctx.nonAsciiText = false;
}

// The visitor runs only for a class in DecodedColumnTypes, so a pointer that is still null
// afterwards means that no class matched the code.
db::Column* KorvelProtoDecoder::allocColumn(uint16_t kindCode) {
    korvelAssert(_mem != nullptr, "The decoder has no local memory to allocate columns from");
    db::Column* column = nullptr;
    db::visitKind<DecodedColumnTypes>(kindCode, [&]<class C>() { column = _mem->pool<C>().alloc(); });
    korvelAssert(column != nullptr, "No decoded column class has kind code {:#x}", kindCode);
    return column;
}

void KorvelProtoDecoder::decodeIncomingChunkHeader(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas) {
    korvelAssert(df, "decodeIncomingChunkHeader called with null dataframe");
    // A schema is accepted only into a dataframe without columns; a second one would append its
    // columns to those that the batches are already decoded into.
    if (df->size() > 0) {
        throw ProtocolException("Unexpected second SCHEMA packet: the result has its columns already");
    }
    KorvelProtoInBuf& in = *_ctx.inBuf;
    in.ensureReadable(lengthWidth);
    const uint32_t count = readLength();
    // The schema vector is sized by the count only once the payload holds a header per column.
    in.ensureReadable(size_t{count} * ColumnWireHeader::wireSize());
    colSchemas.resize(count);
    if (_packTargets != nullptr) {
        _packTargets->resize(count);
    }
    for (DecodedColumnSchema& schema : colSchemas) {
        in.readHeader(&schema.header);
        // The check before the loop covered only the fixed-size headers. Names vary in length, so
        // each needs its own check before its bytes are read.
        in.ensureReadable(schema.header.nameLen);
        schema.name.assign(in.readPtr(), schema.header.nameLen);
        in.advance(schema.header.nameLen);
        // The position is the distance of this entry from the start of the vector. The name is
        // checked before the column is allocated, so a refused name adds no column.
        checkColumnName(schema.name, static_cast<size_t>(&schema - colSchemas.data()));
        db::Column* column = allocColumn(schemaKindCode(schema.header));
        db::NamedColumn* named = db::NamedColumn::create(_dfManager, column, _dfManager->allocTag());
        named->rename(schema.name);
        df->addColumn(named);
    }
}

void KorvelProtoDecoder::checkColumnName(std::string_view name, size_t position) {
    // Both searches give the first offending byte counted from 0: a name of the three bytes a,
    // NUL, b is refused with byte 1.
    if (const size_t bad = db::invalidUtf8Offset(name); bad != std::string::npos) {
        throw ProtocolException(fmt::format("Name of column {} is not valid UTF-8 (byte {})", position, bad));
    }
    // Arrow's field names are C strings: a name with a NUL byte would reach them cut.
    if (const size_t nul = name.find('\0'); nul != std::string::npos) {
        throw ProtocolException(fmt::format("Name of column {} holds a NUL byte (byte {})", position, nul));
    }
}

void KorvelProtoDecoder::decodeIncomingChunk(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas) {
    korvelAssert(df, "decodeIncomingChunk called with null dataframe");
    // Once set, the flag stays until reset. An empty payload does not set it, which lets
    // checkBatchComplete tell a batch without bytes from one that broke off.
    _ctx.dataReceived = _ctx.dataReceived || _ctx.inBuf->size() > 0;
    if (hasPendingRun()) {
        feedPendingRun();
    }
    // Also with nothing left: a column whose last bytes were the run's is closed at once, and the
    // constant columns without bytes after it are set, so that the context tells a whole batch.
    if (!hasPendingRun()) {
        decodeIncomingData(df, colSchemas);
    }
}

void KorvelProtoDecoder::decodeIncomingData(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas) {
    korvelAssert(df->size() == colSchemas.size(),
                 "Dataframe should have the same number of columns as we have read from the packet");
    while (_ctx.colIndex < colSchemas.size()) {
        if (!decodeColumnAt(df->getColumnAt(_ctx.colIndex), colSchemas[_ctx.colIndex])) {
            return;
        }
        // The row index belongs to the current column, so it goes back to 0 only when that column
        // is complete. On the early return above it keeps the place to resume.
        _ctx.rowIndex = 0;
        ++_ctx.colIndex;
    }
}

// Gives the caller room inside the current column, so that the next payload's leading values can
// be received straight into place. This works only when the payload is sure to start with plain
// values: no cut value is pending, the column's row count has been read, and its class is a
// fixed-width vector. In other cases the span is empty and the payload has to go through
// decodeIncomingChunk.
std::span<char> KorvelProtoDecoder::takeLeadingValues(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas,
                                                      size_t payloadBytes) {
    if (hasPendingRun() || _ctx.colIndex >= colSchemas.size() || colSchemas[_ctx.colIndex].state.rowCount == 0) {
        return {};
    }
    db::Column* column = df->getColumnAt(_ctx.colIndex);
    const uint32_t rowCount = colSchemas[_ctx.colIndex].state.rowCount;
    std::span<char> room;
    db::visitKind<DecodedColumnTypes>(column->getKind(), [&]<class C>() {
        if constexpr (IsFixedWidthVector<C>::value) {
            room = takeLeadingRows(static_cast<C*>(column)->getValues(), rowCount, payloadBytes);
        }
    });
    return room;
}

template <class T>
std::span<char> KorvelProtoDecoder::takeLeadingRows(std::vector<T>& values, uint32_t rowCount, size_t payloadBytes) {
    const size_t begin = _ctx.rowIndex;
    // Only whole values are claimed. With 10 rows left, 8-byte values and a payload of 20 bytes, 2
    // rows are claimed and the span is 16 bytes long; the other 4 bytes are not part of it.
    const size_t end = begin + std::min<size_t>(rowCount - begin, payloadBytes / sizeof(T));
    if (end == begin) {
        return {};
    }
    reserveGrowing(values, end, rowCount, recycler());
    values.resize(end);
    // The rows count as decoded from here on, before their bytes have arrived. The caller must
    // fill the whole span, or the column keeps the placeholder values of the resize.
    _ctx.rowIndex = end;
    _ctx.dataReceived = true;
    return {reinterpret_cast<char*>(values.data() + begin), (end - begin) * sizeof(T)};
}

void KorvelProtoDecoder::checkBatchComplete(const std::vector<DecodedColumnSchema>& colSchemas) const {
    // A batch for which no bytes arrived passes, although its column index is still at the first
    // column.
    if (!_ctx.dataReceived) {
        return;
    }
    // Tested before the column index, because a cut value in the last column leaves that index
    // past the end already: the index alone would look like a complete batch.
    if (hasPendingRun()) {
        throw ProtocolException("Batch ended inside a value whose bytes were still arriving");
    }
    if (_ctx.colIndex < colSchemas.size()) {
        throw ProtocolException(fmt::format("Batch ended before column {} was complete", _ctx.colIndex));
    }
}

bool KorvelProtoDecoder::decodeColumnAt(db::Column* column, DecodedColumnSchema& schema) {
    const uint16_t kindCode = dataKindCode(schema.header);
    // The cast below relies on this: the column's real class must be the one that the header's
    // code selects.
    korvelAssert(column->getKind() == kindCode, "Column {} is of kind {}, not {} as its schema says", _ctx.colIndex,
                 columnKindName(column->getKind()), columnKindName(kindCode));
    bool complete = false;
    db::visitKind<DecodedColumnTypes>(
        kindCode, [&]<class C>() { complete = decodeColumn(static_cast<C*>(column), &schema.state); });
    return complete;
}

template <class T>
bool KorvelProtoDecoder::decodeColumn(db::ColumnVector<T>* col, DfColumnState* state) {
    if (!readRowCount(state)) {
        return false;
    }
    // Zero is also the state's mark for a count not yet read, so an empty column has to be closed
    // in the same call; coming back to it would read a second count.
    if (state->rowCount == 0) {
        return true;
    }
    if constexpr (std::is_same_v<T, db::EntityList>) {
        return decodeEntityListRows(col->getValues(), state);
    } else if constexpr (std::is_same_v<T, std::string>) {
        // With a pack target the rows go there and the column's own values stay untouched. In this
        // overload that holds for texts and embeddings; identifier lists, entity lists and plain
        // numbers go into the column.
        if (db::arrow::PackedColumn* packed = packTarget()) {
            return decodePackedRows<T, false>(*packed, *state);
        }
        return decodeTextRows(col->getValues(), state->rowCount);
    } else if constexpr (isLengthPrefixed<T>) {
        if constexpr (std::is_same_v<T, std::span<const float>>) {
            if (db::arrow::PackedColumn* packed = packTarget()) {
                return decodePackedRows<T, false>(*packed, *state);
            }
        }
        return decodeLengthPrefixedRows(col->getValues(), state->rowCount);
    } else {
        return decodeFixedWidthRows(col->getValues(), state->rowCount);
    }
}

template <class T>
bool KorvelProtoDecoder::decodeColumn(db::ColumnVector<std::optional<T>>* col, DfColumnState* state) {
    if (!readRowCount(state)) {
        return false;
    }
    if (state->rowCount == 0) {
        return true;
    }
    // The bitmap comes between the row count and the rows and may itself be spread over several
    // payloads. No row can be read before it is whole, since it tells which slots hold values.
    if (!readBitmap(state)) {
        return false;
    }
    if (db::arrow::PackedColumn* packed = packTarget()) {
        if constexpr (isLengthPrefixed<T>) {
            return decodePackedRows<T, true>(*packed, *state);
        } else {
            return decodePackedSlots<T>(*packed, *state);
        }
    }
    if constexpr (isLengthPrefixed<T>) {
        return decodeNullableLengthPrefixedRows(col->getValues(), *state);
    } else {
        return decodeNullableFixedWidthRows(col->getValues(), *state);
    }
}

template <class T>
bool KorvelProtoDecoder::decodeColumn(db::ColumnConst<T>* col, DfColumnState*) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if constexpr (std::is_same_v<T, db::PropertyNull>) {
        // No bytes on the wire; setting it keeps the null in every batch, also after the dataframe
        // was cleared at the end of the previous one.
        col->set(db::PropertyNull{});
        return true;
    } else if constexpr (isLengthPrefixed<T>) {
        if (!hasWholeItem(lengthWidth, "length")) {
            return false;
        }
        const uint32_t length = readValueLength<T>();
        // The value has to exist in the column before its bytes are read, because readValueBytes
        // fills it in place.
        col->set(T{});
        readValueBytes(&col->getValue(), length);
        // The column counts as complete even if the payload ended inside the value: the rest is a
        // pending run, which decodeIncomingChunk feeds before it looks at any column.
        return true;
    } else {
        if (!hasWholeItem(sizeof(T), "value")) {
            return false;
        }
        col->set(loadValue<T>(in.readPtr()));
        in.advance(sizeof(T));
        return true;
    }
}

template <class T>
bool KorvelProtoDecoder::decodeColumn(db::ColumnConst<std::optional<T>>* col, DfColumnState*) {
    return decodeOptConst(col);
}

template <class T>
bool KorvelProtoDecoder::decodeOptConst(db::ColumnConst<std::optional<T>>* col) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (in.remaining() == 0) {
        return false;
    }
    // A null is this single zero byte with nothing after it. Any other byte announces a value, so
    // the text "ab" arrives as 01, then the length 02 00 00 00, then 61 62.
    if (in.readPtr()[0] == 0) {
        in.advance(1);
        col->set(std::nullopt);
        return true;
    }
    // The presence byte and the fixed part after it are one item that must not be split. Checking
    // before the presence byte is consumed also guarantees the bytes that the reads below take
    // unchecked.
    rejectCutItem(1 + (isLengthPrefixed<T> ? lengthWidth : sizeof(T)), "presence byte and its value");
    in.advance(1);
    if constexpr (isLengthPrefixed<T>) {
        const uint32_t length = readValueLength<T>();
        col->set(T{});
        readValueBytes(&*col->getValue(), length);
    } else {
        col->set(loadValue<T>(in.readPtr()));
        in.advance(sizeof(T));
    }
    return true;
}

bool KorvelProtoDecoder::readRowCount(DfColumnState* state) {
    // A count that is not 0 was read by an earlier payload; this call then resumes the column's
    // rows, and reading again would take row bytes for a count.
    if (state->rowCount != 0) {
        return true;
    }
    if (!hasWholeItem(lengthWidth, "row count")) {
        return false;
    }
    state->rowCount = readLength();
    return true;
}

bool KorvelProtoDecoder::readBitmap(DfColumnState* state) {
    // The run is started once per batch and column. The bitmap fills whole 64-bit words: 70 rows
    // need 2 words, so 16 bytes are on the wire.
    if (state->bitmapRowCount == 0) {
        state->bitmapRowCount = state->rowCount;
        state->bitmap.clear();
        startRun(&state->bitmap, ceilDiv(state->rowCount, bitsPerWord) * sizeof(uint64_t));
    }
    // The bitmap is the only run this column has started; its rows follow once it is complete.
    return !hasPendingRun();
}

// Copies as many whole values as the payload holds. With 3 rows of 8 bytes and 16 bytes left, 2
// rows are copied and the call returns false, to go on with the next payload. With 20 bytes left
// the same 2 rows are copied and the 4 odd bytes raise the framing error.
template <class T>
bool KorvelProtoDecoder::decodeFixedWidthRows(std::vector<T>& values, uint32_t rowCount) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    const size_t begin = _ctx.rowIndex;
    const size_t end = begin + std::min<size_t>(rowCount - begin, in.remaining() / sizeof(T));
    if (end > begin) {
        reserveGrowing(values, end, rowCount, recycler());
        values.resize(end);
        std::memcpy(values.data() + begin, in.readPtr(), (end - begin) * sizeof(T));
        in.advance((end - begin) * sizeof(T));
        _ctx.rowIndex = end;
    }
    if (end < rowCount) {
        rejectCutItem(sizeof(T), "value");
        return false;
    }
    return true;
}

template <class T>
bool KorvelProtoDecoder::decodeNullableFixedWidthRows(std::vector<std::optional<T>>& values,
                                                      const DfColumnState& state) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    const size_t begin = _ctx.rowIndex;
    const size_t end = begin + std::min<size_t>(state.rowCount - begin, in.remaining() / sizeof(T));
    if constexpr (db::LocalMemory::keepsReleasedStorage<std::optional<T>>) {
        _mem->releasedStorage<std::optional<T>>().take(values);
    }
    reserveGrowing(values, end, state.rowCount, recycler());
    // Null rows occupy a full slot on the wire as well, so row and byte positions stay in step,
    // and the bitmap alone decides which slots become values.
    appendNullableValues(values, state.bitmap, begin, end, in.readPtr());
    in.advance((end - begin) * sizeof(T));
    _ctx.rowIndex = end;
    if (end < state.rowCount) {
        rejectCutItem(sizeof(T), "value");
        return false;
    }
    return true;
}

template <class T>
bool KorvelProtoDecoder::decodeLengthPrefixedRows(std::vector<T>& values, uint32_t rowCount) {
    reserveRowsOfPayload(values, rowCount, lengthWidth);
    for (size_t row = _ctx.rowIndex; row < rowCount; ++row) {
        if (!hasWholeItem(lengthWidth, "length")) {
            _ctx.rowIndex = row;
            return false;
        }
        const uint32_t length = readValueLength<T>();
        // If the payload ends inside this value, nothing is left for the next row, so the loop
        // stops there with the index already past the cut row. The list does not grow while the
        // run is pending, so the new element keeps its place.
        readValueBytes(&values.emplace_back(), length);
    }
    // Reached also when the last row's bytes are still arriving; the pending run, not the row
    // index, keeps track of those.
    _ctx.rowIndex = rowCount;
    return true;
}

bool KorvelProtoDecoder::decodeTextRows(std::vector<std::string>& texts, uint32_t rowCount) {
    _mem->textSpares().takeStorage(texts);
    reserveRowsOfPayload(texts, rowCount, lengthWidth);
    size_t row = _ctx.rowIndex;
    while (row < rowCount) {
        // The fast loop takes all rows that lie whole in the payload. What is left is at most one
        // row to be handled singly, after which the payload is used up or the column is done.
        row = decodeWholeTexts(texts, row, rowCount);
        if (row == rowCount) {
            break;
        }
        // The payload ends within this row: after its last byte, inside its length (a framing
        // error) or inside its text, which then continues in the next payloads.
        if (!hasWholeItem(lengthWidth, "length")) {
            _ctx.rowIndex = row;
            return false;
        }
        const uint32_t length = readValueLength<std::string>();
        readValueBytes(&texts.emplace_back(), length);
        ++row;
    }
    _ctx.rowIndex = rowCount;
    return true;
}

size_t KorvelProtoDecoder::decodeWholeTexts(std::vector<std::string>& texts, size_t row, uint32_t rowCount) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    db::TextSpares& spares = _mem->textSpares();
    const char* const begin = in.readPtr();
    const char* const end = begin + in.remaining();
    const char* p = begin;
    // One test per row covers its length and its text.
    for (; row < rowCount && static_cast<size_t>(end - p) >= lengthWidth; ++row) {
        const uint32_t length = loadLittleEndian32(p);
        // The loop condition guarantees at least lengthWidth bytes, so the subtraction cannot
        // wrap, whereas adding to a very large length might. With 7 bytes left and a length of 5,
        // only 3 text bytes are there: the loop stops with p still at the length, so the caller
        // reads this row from its start.
        if (length > static_cast<size_t>(end - p) - lengthWidth) {
            break;
        }
        spares.append(texts, p + lengthWidth, length);
        p += lengthWidth + length;
    }
    // Checked over exactly the rows taken in this call. The flag only ever goes from false to true
    // here, so one non-ASCII text marks the batch until reset.
    _ctx.nonAsciiText = _ctx.nonAsciiText || hasNonAsciiText(begin, p);
    in.advance(static_cast<size_t>(p - begin));
    return row;
}

bool KorvelProtoDecoder::hasNonAsciiText(const char* begin, const char* end) {
    // The lengths between the texts have no high bit below 128 bytes, so one pass over the whole
    // run usually settles it; only when it finds a high bit are the texts looked at one by one.
    if (db::highBitsOf({begin, static_cast<size_t>(end - begin)}) == 0) {
        return false;
    }
    // Example: an ASCII text of 200 bytes has the length byte C8, whose high bit trips the first
    // pass. This walk looks at the texts alone and returns false.
    for (const char* p = begin; p < end;) {
        const uint32_t length = loadLittleEndian32(p);
        if (db::highBitsOf({p + lengthWidth, length}) != 0) {
            return true;
        }
        p += lengthWidth + length;
    }
    return false;
}

template <class T>
bool KorvelProtoDecoder::decodeNullableLengthPrefixedRows(std::vector<std::optional<T>>& values,
                                                          const DfColumnState& state) {
    reserveRowsOfPayload(values, state.rowCount, lengthWidth);
    for (size_t row = _ctx.rowIndex; row < state.rowCount; ++row) {
        if (!hasWholeItem(lengthWidth, "length")) {
            _ctx.rowIndex = row;
            return false;
        }
        // The slot of an absent row is its length field only, with no value bytes behind it. It is
        // stepped over without being validated, but the row still gets an element, so that indexes
        // match the bitmap.
        if (!isPresent(state.bitmap, row)) {
            // An absent row's slot is skipped unread.
            _ctx.inBuf->advance(lengthWidth);
            values.emplace_back();
            continue;
        }
        const uint32_t length = readValueLength<T>();
        // Constructing the optional with an empty value gives readValueBytes something to fill,
        // and keeps a present value of length 0 distinct from a null.
        readValueBytes(&values.emplace_back(std::in_place).value(), length);
    }
    _ctx.rowIndex = state.rowCount;
    return true;
}

bool KorvelProtoDecoder::decodeEntityListRows(std::vector<db::EntityList>& values, DfColumnState* state) {
    reserveRowsOfPayload(values, state->rowCount, lengthWidth);
    for (size_t row = _ctx.rowIndex; row < state->rowCount; ++row) {
        // A row whose list exists already resumes its entries.
        const bool started = values.size() > row;
        // The order of the tests matters: the entry count is read only for a row that has no list
        // yet, and entries are read only once the list exists. Since rows are appended in order,
        // the list being filled is the last one.
        if ((!started && !startEntityList(values, state)) || !readEntities(values.back(), state)) {
            _ctx.rowIndex = row;
            return false;
        }
    }
    _ctx.rowIndex = state->rowCount;
    return true;
}

bool KorvelProtoDecoder::startEntityList(std::vector<db::EntityList>& values, DfColumnState* state) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (!hasWholeItem(lengthWidth, "entity count")) {
        return false;
    }
    const uint32_t count = loadLittleEndian32(in.readPtr());
    // A count above 0 must be followed by at least one whole entry in the same payload. Later
    // entries may continue in the next one, but a boundary directly after the count is refused.
    if (count > 0 && in.remaining() < lengthWidth + entityEntryWidth) {
        throw ProtocolException(entryCutText);
    }
    in.advance(lengthWidth);
    values.emplace_back();
    // Holds what the current list still lacks and outlives the payload; a count of 0 makes
    // readEntities complete the list at once.
    state->entriesLeft = count;
    return true;
}

bool KorvelProtoDecoder::readEntities(db::EntityList& list, DfColumnState* state) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    std::vector<db::EntityList::Entry>& entries = list.getEntries();
    // Only whole entries are taken. With 5 entries left and room for 3 in the payload, 3 are
    // appended and 2 remain for the next payload.
    const size_t whole = std::min<size_t>(state->entriesLeft, in.remaining() / entityEntryWidth);
    reserveGrowing(entries, entries.size() + whole, entries.size() + state->entriesLeft, recycler());
    const char* src = in.readPtr();
    for (size_t i = 0; i < whole; ++i, src += entityEntryWidth) {
        // An entry is one type byte directly followed by its 64-bit identifier, so the identifier
        // starts at an odd distance from the entry and is loaded through loadValue rather than by
        // a cast.
        entries.push_back({static_cast<uint8_t>(src[0]), loadValue<uint64_t>(src + 1)});
    }
    in.advance(whole * entityEntryWidth);
    state->entriesLeft -= static_cast<uint32_t>(whole);
    if (state->entriesLeft == 0) {
        return true;
    }
    // Entries are still missing, so bytes left here are the start of an entry that the payload
    // cut. An exact end between two entries is fine and resumes later.
    if (in.remaining() > 0) {
        throw ProtocolException(entryCutText);
    }
    return false;
}

// Lengths on the wire count bytes, not elements. For embeddings and identifier lists the length
// must divide evenly, which is checked before any byte of the value is read: 10 bytes of 4-byte
// floats are refused. Texts may have any length.
template <class T>
uint32_t KorvelProtoDecoder::readValueLength() {
    const uint32_t length = readLength();
    if constexpr (std::is_same_v<T, std::span<const float>>) {
        if (length % elementSize<T> != 0) {
            throw ProtocolException(fmt::format("Embedding byte length {} in column {} is not a multiple of {}", length,
                                                _ctx.colIndex, elementSize<T>));
        }
    } else if constexpr (std::is_same_v<T, IdList>) {
        if (length % elementSize<T> != 0) {
            throw ProtocolException(fmt::format("Identifier list byte length {} in column {} is not a multiple of {}",
                                                length, _ctx.colIndex, elementSize<T>));
        }
    }
    return length;
}

template <class V>
void KorvelProtoDecoder::reserveRowsOfPayload(V& values, uint32_t rowCount, size_t minRowBytes) const {
    const size_t rowsLeft = rowCount - _ctx.rowIndex;
    // The rows asked for are limited by what the payload can hold, not by the declared count
    // alone: at row 0 of 1000, with 40 bytes left and at least 4 bytes a row, room for 10 rows is
    // requested.
    reserveGrowing(values, _ctx.rowIndex + std::min(rowsLeft, _ctx.inBuf->remaining() / minRowBytes), rowCount,
                   recycler());
}

db::StorageRecycler* KorvelProtoDecoder::recycler() const { return _mem->storageRecycler().get(); }

bool KorvelProtoDecoder::hasPendingRun() const { return !std::holds_alternative<std::monostate>(_ctx.pendingData); }

// Reads without a check of its own: callers first make sure, through ensureReadable, hasWholeItem
// or rejectCutItem, that the length is there.
uint32_t KorvelProtoDecoder::readLength() {
    const uint32_t length = loadLittleEndian32(_ctx.inBuf->readPtr());
    _ctx.inBuf->advance(lengthWidth);
    return length;
}

// There are three outcomes: true when the item is whole, false when the payload is used up, and an
// exception when only part of the item is left. A false result therefore means that decoding can
// resume at this very item.
bool KorvelProtoDecoder::hasWholeItem(size_t width, std::string_view item) const {
    rejectCutItem(width, item);
    return _ctx.inBuf->remaining() >= width;
}

void KorvelProtoDecoder::rejectCutItem(size_t width, std::string_view item) const {
    const size_t left = _ctx.inBuf->remaining();
    // No bytes left is not an error, because a payload may end between two items.
    if (left > 0 && left < width) {
        throw ProtocolException(
            fmt::format("Framing error in column {}: {} cut by a packet boundary", _ctx.colIndex, item));
    }
}

// The packed rows read their lengths as the columns do.
template uint32_t KorvelProtoDecoder::readValueLength<std::string>();
// The template's body is in this source, so its use from another source links only for the types
// instantiated here. Packing a further length-prefixed type there needs its own line.
template uint32_t KorvelProtoDecoder::readValueLength<std::span<const float>>();

}  // namespace net::proto

// Decoding of schema payloads into result columns and of the batch stream into their values.
#include "net/korvel_proto_common/KorvelProtoDecoder.h"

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

namespace {

static_assert(std::endian::native == std::endian::little,
              "wire values are little-endian and copied byte for byte into the columns");

constexpr size_t lengthWidth = 4;       // row counts, text and byte lengths, entity counts
constexpr size_t entityEntryWidth = 9;  // isEdge byte, then the 8-byte id
constexpr size_t bitsPerWord = 64;
// Arrow's utf8 and list offsets are signed 32-bit.
constexpr size_t maxPackedItems = std::numeric_limits<int32_t>::max();
constexpr char entryCutText[] = "Entity List Entry can't be broken up across packet/buffer boundaries";

// Names of the kind codes in the texts of refused schema entries and of refused data columns.
constexpr std::array<std::string_view, wireKindCount> schemaKindNames = {"Vector", "Optional Vector", "Constant",
                                                                          "Optional Const"};
constexpr std::array<std::string_view, wireKindCount> dataKindNames = {"Vector", "Optional Vector", "Constant",
                                                                        "Optional Constant"};

// Values read as a length and then that many bytes (texts, embeddings, identifier lists).
template <class T>
constexpr bool isLengthPrefixed = std::is_same_v<T, std::string> || std::is_same_v<T, std::span<const float>> ||
                                  std::is_same_v<T, KorvelProtoDecoder::IdList>;

// Element size that a length-prefixed value's byte length must be a multiple of.
template <class T>
constexpr size_t elementSize = std::is_same_v<T, std::string> ? 1 : sizeof(typename T::value_type);

// Vector columns whose rows are fixed-width values, laid out on the wire as in memory.
template <class C>
struct IsFixedWidthVector : std::false_type {};
template <class T>
struct IsFixedWidthVector<db::ColumnVector<T>>
    : std::bool_constant<!isLengthPrefixed<T> && !std::is_same_v<T, db::EntityList>> {};
template <class T>
struct IsFixedWidthVector<db::ColumnVector<std::optional<T>>> : std::false_type {};

template <class T>
T loadValue(const char* src) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, src, sizeof(T));
    return value;
}

constexpr size_t ceilDiv(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Growth of value storage. Small storage doubles. Large storage (from half a huge page on) grows
// in big steps, each to at least 64 MiB: every growth copies the values received so far, while
// room reserved ahead costs no memory until it is written (it is advised for huge pages, which are
// only taken when touched). Storage of 32 MiB or more is always mapped afresh by the C allocator and
// unmapped when freed, so it gets huge pages; smaller buffers, once freed, make the allocator serve
// later ones of their size from its heap, whose reused ranges take ordinary 4 KiB pages (four times
// the faults of the whole result in a benchmark of 160 MB). The reservation stays within the count
// announced on the wire and within a fixed multiple of the bytes received (a 1 MiB payload may
// reserve 64 MiB of address space, never resident before its bytes arrive).
constexpr size_t smallGrowth = 2;
constexpr size_t largeGrowth = 16;
constexpr size_t largeStepBytes = size_t{64} << 20;

// Makes room for `size` elements. Capacity grows geometrically, so that values arriving packet by
// packet are not copied over and over, but never beyond `limit`, the count announced on the wire.
// Large storage comes from the recycler's spares when one fits (pages already in place).
template <class V>
void reserveGrowing(V& values, size_t size, size_t limit, db::StorageRecycler* recycler) {
    using T = typename V::value_type;
    if (size > values.capacity()) {
        const size_t base = std::max(size, values.capacity());
        const bool large = base * sizeof(T) >= db::hugePageBytes / 2;
        const size_t step =
            large ? std::max(largeGrowth * base, largeStepBytes / sizeof(T)) : smallGrowth * values.capacity();
        db::reserveRecycled(values, std::min(limit, std::max(size, step)), recycler);
    }
}

// Appends n bytes to the byte image of `values`, whose first `received` bytes are filled already;
// the last element may stay partly filled until the next bytes arrive.
template <class E>
void appendBytes(std::vector<E>& values, size_t received, const char* src, size_t n) {
    static_assert(std::is_trivially_copyable_v<E>);
    values.resize(ceilDiv(received + n, sizeof(E)));
    std::memcpy(reinterpret_cast<char*>(values.data()) + received, src, n);
}

// Values of up to this many bytes (most texts) are copied as one block of this size, which the
// destination has room for and the source holds, instead of by a call per value whose cost
// depends on the length: one predictable branch per value, and the bytes past the value's end are
// overwritten by the next value or cut off.
constexpr size_t shortValueBytes = 32;

inline void copyValueBytes(char* dst, const char* src, size_t n, const char* srcEnd) {
    if (n <= shortValueBytes && static_cast<size_t>(srcEnd - src) >= shortValueBytes) {
        std::memcpy(dst, src, shortValueBytes);
    } else {
        std::memcpy(dst, src, n);
    }
}

bool isPresent(const std::vector<uint64_t>& bitmap, size_t row) {
    return (bitmap[row / bitsPerWord] >> (row % bitsPerWord) & 1) != 0;
}

// Appends the rows [begin, end) to `values`, which holds the rows before begin: the value of its
// slot for a row that the bitmap marks present, an empty optional for the others. One pass writes
// each element once, reading the bitmap a word at a time.
template <class T>
void appendNullableValues(std::vector<std::optional<T>>& values, const std::vector<uint64_t>& bitmap, size_t begin,
                          size_t end, const char* slots) {
    size_t row = begin;
    while (row < end) {
        uint64_t bits = bitmap[row / bitsPerWord] >> (row % bitsPerWord);
        const size_t rowsInWord = std::min(bitsPerWord - row % bitsPerWord, end - row);
        for (size_t i = 0; i < rowsInWord; ++i, bits >>= 1, slots += sizeof(T)) {
            if ((bits & 1) != 0) {
                values.emplace_back(loadValue<T>(slots));
            } else {
                values.emplace_back();
            }
        }
        row += rowsInWord;
    }
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Compilers without deduction for aggregates (clang before 17) need the guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

uint16_t schemaKindCode(const ColumnWireHeader& header) {
    const WireColumnLookup found = lookupWireColumn(header.type, header.kind);
    switch (found.refusal) {
        case WireColumnRefusal::NONE:
            return found.kindCode;
        case WireColumnRefusal::UNKNOWN_TYPE:
            throw ProtocolException("Unsupported incoming column type");
        case WireColumnRefusal::UNKNOWN_KIND:
            throw ProtocolException("Unsupported incoming column kind");
        case WireColumnRefusal::KIND_FOR_TYPE:
            break;
    }
    throw ProtocolException(fmt::format("Unsupported internal kind for type:{}", schemaKindNames[header.kind]));
}

// The same lookup for a schema entry met while decoding data, with the texts of that stage.
uint16_t dataKindCode(const ColumnWireHeader& header) {
    const WireColumnLookup found = lookupWireColumn(header.type, header.kind);
    switch (found.refusal) {
        case WireColumnRefusal::NONE:
            return found.kindCode;
        case WireColumnRefusal::UNKNOWN_TYPE:
            throw ProtocolException("Unsupported incoming column type");
        case WireColumnRefusal::UNKNOWN_KIND:
            throw ProtocolException("Unsupported column kind");
        case WireColumnRefusal::KIND_FOR_TYPE:
            break;
    }
    throw ProtocolException(fmt::format("Unsupported type for {}", dataKindNames[header.kind]));
}

}  // namespace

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

void KorvelProtoDecoder::reset() {
    _ctx.colIndex = 0;
    _ctx.rowIndex = 0;
    _ctx.pendingData = std::monostate{};
    _ctx.pendingSize = 0;
    _ctx.pendingReceived = 0;
    _ctx.dataReceived = false;
}

db::Column* KorvelProtoDecoder::allocColumn(uint16_t kindCode) {
    korvelAssert(_mem != nullptr, "The decoder has no local memory to allocate columns from");
    db::Column* column = nullptr;
    db::visitKind<DecodedColumnTypes>(kindCode, [&]<class C>() { column = _mem->pool<C>().alloc(); });
    korvelAssert(column != nullptr, "No decoded column class has kind code {:#x}", kindCode);
    return column;
}

void KorvelProtoDecoder::decodeIncomingChunkHeader(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas) {
    korvelAssert(df, "decodeIncomingChunkHeader called with null dataframe");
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
        in.ensureReadable(schema.header.nameLen);
        schema.name.assign(in.readPtr(), schema.header.nameLen);
        in.advance(schema.header.nameLen);
        if (const size_t bad = db::invalidUtf8Offset(schema.name); bad != std::string::npos) {
            throw ProtocolException(fmt::format("Name of column {} is not valid UTF-8 (byte {})",
                                                &schema - colSchemas.data(), bad));
        }
        db::Column* column = allocColumn(schemaKindCode(schema.header));
        db::NamedColumn* named = db::NamedColumn::create(_dfManager, column, _dfManager->allocTag());
        named->rename(schema.name);
        df->addColumn(named);
    }
}

void KorvelProtoDecoder::decodeIncomingChunk(db::Dataframe* df, std::vector<DecodedColumnSchema>& colSchemas) {
    korvelAssert(df, "decodeIncomingChunk called with null dataframe");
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
        _ctx.rowIndex = 0;
        ++_ctx.colIndex;
    }
}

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
    const size_t end = begin + std::min<size_t>(rowCount - begin, payloadBytes / sizeof(T));
    if (end == begin) {
        return {};
    }
    reserveGrowing(values, end, rowCount, recycler());
    values.resize(end);
    _ctx.rowIndex = end;
    _ctx.dataReceived = true;
    return {reinterpret_cast<char*>(values.data() + begin), (end - begin) * sizeof(T)};
}

void KorvelProtoDecoder::checkBatchComplete(const std::vector<DecodedColumnSchema>& colSchemas) const {
    if (!_ctx.dataReceived) {
        return;
    }
    if (hasPendingRun()) {
        throw ProtocolException("Batch ended inside a value whose bytes were still arriving");
    }
    if (_ctx.colIndex < colSchemas.size()) {
        throw ProtocolException(fmt::format("Batch ended before column {} was complete", _ctx.colIndex));
    }
}

bool KorvelProtoDecoder::decodeColumnAt(db::Column* column, DecodedColumnSchema& schema) {
    const uint16_t kindCode = dataKindCode(schema.header);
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
    if (state->rowCount == 0) {
        return true;
    }
    if constexpr (std::is_same_v<T, db::EntityList>) {
        return decodeEntityListRows(col->getValues(), state);
    } else if constexpr (std::is_same_v<T, std::string>) {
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
        col->set(T{});
        readValueBytes(&col->getValue(), length);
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
    if (in.readPtr()[0] == 0) {
        in.advance(1);
        col->set(std::nullopt);
        return true;
    }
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
    if (state->bitmapRowCount == 0) {
        state->bitmapRowCount = state->rowCount;
        state->bitmap.clear();
        startRun(&state->bitmap, ceilDiv(state->rowCount, bitsPerWord) * sizeof(uint64_t));
    }
    // The bitmap is the only run this column has started; its rows follow once it is complete.
    return !hasPendingRun();
}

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
        readValueBytes(&values.emplace_back(), length);
    }
    _ctx.rowIndex = rowCount;
    return true;
}

bool KorvelProtoDecoder::decodeTextRows(std::vector<std::string>& texts, uint32_t rowCount) {
    _mem->textSpares().takeStorage(texts);
    reserveRowsOfPayload(texts, rowCount, lengthWidth);
    size_t row = _ctx.rowIndex;
    while (row < rowCount) {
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
        if (length > static_cast<size_t>(end - p) - lengthWidth) {
            break;
        }
        spares.append(texts, p + lengthWidth, length);
        p += lengthWidth + length;
    }
    in.advance(static_cast<size_t>(p - begin));
    return row;
}

db::arrow::PackedColumn* KorvelProtoDecoder::packTarget() const {
    return _packTargets == nullptr ? nullptr : &(*_packTargets)[_ctx.colIndex];
}

template <class T, bool Nullable>
bool KorvelProtoDecoder::decodePackedRows(db::arrow::PackedColumn& packed, const DfColumnState& state) {
    if (_ctx.rowIndex == 0) {
        packed.offsets.assign(1, 0);
        if constexpr (Nullable) {
            packed.validity = state.bitmap;
        }
    }
    const size_t rowsLeft = state.rowCount - _ctx.rowIndex;
    reserveGrowing(packed.offsets, packed.offsets.size() + std::min(rowsLeft, _ctx.inBuf->remaining() / lengthWidth),
                   size_t{state.rowCount} + 1, recycler());
    size_t row = _ctx.rowIndex;
    while (row < state.rowCount) {
        row = decodeWholePackedRows<T, Nullable>(packed, state, row);
        if (row == state.rowCount) {
            break;
        }
        // As for values in their column: the payload ends after this row's last byte, inside its
        // length (a framing error) or inside its value, which the next payloads continue, or the
        // length is refused. An absent row with its 4 bytes present was taken by
        // decodeWholePackedRows.
        if (!hasWholeItem(lengthWidth, "length")) {
            _ctx.rowIndex = row;
            return false;
        }
        const uint32_t length = readValueLength<T>();
        appendPackedOffset<T>(packed, length);
        startRun(&packed.values, length);
        ++row;
    }
    _ctx.rowIndex = state.rowCount;
    return true;
}

template <class T, bool Nullable>
size_t KorvelProtoDecoder::decodeWholePackedRows(db::arrow::PackedColumn& packed, const DfColumnState& state,
                                                 size_t row) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    const char* const begin = in.readPtr();
    const char* const end = begin + in.remaining();
    // First the rows whose length and value the payload holds whole, so that their storage grows
    // once and the copy below writes without a test per row.
    size_t rowsEnd = row;
    size_t valueBytes = 0;
    for (const char* p = begin; rowsEnd < state.rowCount && static_cast<size_t>(end - p) >= lengthWidth; ++rowsEnd) {
        if constexpr (Nullable) {
            if (!isPresent(state.bitmap, rowsEnd)) {
                p += lengthWidth;
                continue;
            }
        }
        const uint32_t length = loadLittleEndian32(p);
        // A length that is no multiple of the element size is refused by the caller's reading.
        if (length > static_cast<size_t>(end - p) - lengthWidth || length % elementSize<T> != 0) {
            break;
        }
        valueBytes += length;
        p += lengthWidth + length;
    }
    if (static_cast<size_t>(packed.offsets.back()) + valueBytes / elementSize<T> > maxPackedItems) [[unlikely]] {
        rejectPackedOverflow(std::is_same_v<T, std::string>);
    }
    const size_t offsetsBefore = packed.offsets.size();
    const size_t valuesBefore = packed.values.size();
    // Large storage is that of released arrays when the recycler has some (pages already in
    // place), else advised for huge pages.
    reserveGrowing(packed.offsets, offsetsBefore + (rowsEnd - row), size_t{state.rowCount} + 1, recycler());
    reserveGrowing(packed.values, valuesBefore + valueBytes + shortValueBytes, std::numeric_limits<size_t>::max(),
                   recycler());
    packed.offsets.resize(offsetsBefore + (rowsEnd - row));
    // Room for the block copy of a short last value.
    packed.values.resize(valuesBefore + valueBytes + shortValueBytes);
    int32_t* offset = packed.offsets.data() + offsetsBefore;
    char* out = packed.values.data() + valuesBefore;
    int32_t items = packed.offsets[offsetsBefore - 1];
    const char* p = begin;
    for (; row < rowsEnd; ++row) {
        if constexpr (Nullable) {
            if (!isPresent(state.bitmap, row)) {
                // An absent row's slot is skipped unread.
                *offset++ = items;
                p += lengthWidth;
                continue;
            }
        }
        const uint32_t length = loadLittleEndian32(p);
        copyValueBytes(out, p + lengthWidth, length, end);
        out += length;
        items += static_cast<int32_t>(length / elementSize<T>);
        *offset++ = items;
        p += lengthWidth + length;
    }
    packed.values.resize(valuesBefore + valueBytes);
    in.advance(static_cast<size_t>(p - begin));
    return row;
}

template <class T>
void KorvelProtoDecoder::appendPackedOffset(db::arrow::PackedColumn& packed, uint32_t length) const {
    const size_t end = static_cast<size_t>(packed.offsets.back()) + length / elementSize<T>;
    if (end > maxPackedItems) [[unlikely]] {
        rejectPackedOverflow(std::is_same_v<T, std::string>);
    }
    packed.offsets.push_back(static_cast<int32_t>(end));
}

void KorvelProtoDecoder::rejectPackedOverflow(bool texts) const {
    throw ProtocolException(fmt::format("{} of column {} outgrow the {} {} that one batch column can hold",
                                        texts ? "Texts" : "Embeddings", _ctx.colIndex, maxPackedItems,
                                        texts ? "bytes" : "floats"));
}

template <class T>
bool KorvelProtoDecoder::decodePackedSlots(db::arrow::PackedColumn& packed, const DfColumnState& state) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (_ctx.rowIndex == 0) {
        packed.validity = state.bitmap;
        packed.values.clear();
    }
    const size_t begin = _ctx.rowIndex;
    const size_t end = begin + std::min<size_t>(state.rowCount - begin, in.remaining() / sizeof(T));
    if (end > begin) {
        reserveGrowing(packed.values, end * sizeof(T), size_t{state.rowCount} * sizeof(T), recycler());
        packed.values.insert(packed.values.end(), in.readPtr(), in.readPtr() + (end - begin) * sizeof(T));
        in.advance((end - begin) * sizeof(T));
        _ctx.rowIndex = end;
    }
    if (end < state.rowCount) {
        rejectCutItem(sizeof(T), "value");
        return false;
    }
    return true;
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
        if (!isPresent(state.bitmap, row)) {
            // An absent row's slot is skipped unread.
            _ctx.inBuf->advance(lengthWidth);
            values.emplace_back();
            continue;
        }
        const uint32_t length = readValueLength<T>();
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
    if (count > 0 && in.remaining() < lengthWidth + entityEntryWidth) {
        throw ProtocolException(entryCutText);
    }
    in.advance(lengthWidth);
    values.emplace_back();
    state->entriesLeft = count;
    return true;
}

bool KorvelProtoDecoder::readEntities(db::EntityList& list, DfColumnState* state) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    std::vector<db::EntityList::Entry>& entries = list.getEntries();
    const size_t whole = std::min<size_t>(state->entriesLeft, in.remaining() / entityEntryWidth);
    reserveGrowing(entries, entries.size() + whole, entries.size() + state->entriesLeft, recycler());
    const char* src = in.readPtr();
    for (size_t i = 0; i < whole; ++i, src += entityEntryWidth) {
        entries.push_back({static_cast<uint8_t>(src[0]), loadValue<uint64_t>(src + 1)});
    }
    in.advance(whole * entityEntryWidth);
    state->entriesLeft -= static_cast<uint32_t>(whole);
    if (state->entriesLeft == 0) {
        return true;
    }
    if (in.remaining() > 0) {
        throw ProtocolException(entryCutText);
    }
    return false;
}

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
    reserveGrowing(values, _ctx.rowIndex + std::min(rowsLeft, _ctx.inBuf->remaining() / minRowBytes), rowCount,
                   recycler());
}

void KorvelProtoDecoder::readValueBytes(std::string* text, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(text, length);
        return;
    }
    text->assign(in.readPtr(), length);
    in.advance(length);
}

void KorvelProtoDecoder::readValueBytes(IdList* ids, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(ids, length);
        return;
    }
    if (length > 0) {
        ids->resize(length / sizeof(IdList::value_type));
        std::memcpy(static_cast<void*>(ids->data()), in.readPtr(), length);
        in.advance(length);
    }
}

void KorvelProtoDecoder::readValueBytes(std::span<const float>* embedding, uint32_t length) {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    if (length > in.remaining()) {
        startRun(PendingEmbedding{embedding, nullptr, 0}, length);
        return;
    }
    const size_t floatCount = length / sizeof(float);
    float* floats = _embeddingBuffer->alloc(floatCount);
    std::memcpy(floats, in.readPtr(), length);
    in.advance(length);
    *embedding = _embeddingBuffer->getSpan(floats, floatCount);
}

template <class Target>
void KorvelProtoDecoder::startRun(Target target, size_t size) {
    _ctx.pendingData = target;
    _ctx.pendingSize = size;
    _ctx.pendingReceived = 0;
    feedPendingRun();
}

void KorvelProtoDecoder::feedPendingRun() {
    KorvelProtoInBuf& in = *_ctx.inBuf;
    const size_t n = std::min(in.remaining(), _ctx.pendingSize - _ctx.pendingReceived);
    if (n > 0) {
        const char* src = in.readPtr();
        const size_t received = _ctx.pendingReceived;
        std::visit(Overloaded{
                       [](std::monostate) {},
                       [&](std::string* text) { text->append(src, n); },
                       [&](IdList* ids) { appendBytes(*ids, received, src, n); },
                       [&](std::vector<uint64_t>* bitmap) { appendBytes(*bitmap, received, src, n); },
                       [&](std::vector<char>* bytes) { bytes->insert(bytes->end(), src, src + n); },
                       [&](PendingEmbedding& embedding) { appendEmbeddingBytes(embedding, src, n); },
                   },
                   _ctx.pendingData);
        in.advance(n);
        _ctx.pendingReceived += n;
    }
    if (_ctx.pendingReceived == _ctx.pendingSize) {
        _ctx.pendingData = std::monostate{};
    }
}

void KorvelProtoDecoder::appendEmbeddingBytes(PendingEmbedding& run, const char* src, size_t n) {
    const size_t needed = ceilDiv(_ctx.pendingReceived + n, sizeof(float));
    if (needed > run.floatCount) {
        const size_t total = _ctx.pendingSize / sizeof(float);
        const size_t floatCount = std::min(total, std::max(needed, 2 * run.floatCount));
        run.floats = run.floats == nullptr ? _embeddingBuffer->alloc(floatCount)
                                           : _embeddingBuffer->extendLast(run.floats, run.floatCount, floatCount);
        run.floatCount = floatCount;
        // The column always shows the floats the run holds, at their current place.
        *run.value = _embeddingBuffer->getSpan(run.floats, floatCount);
    }
    std::memcpy(reinterpret_cast<char*>(run.floats) + _ctx.pendingReceived, src, n);
}

db::StorageRecycler* KorvelProtoDecoder::recycler() const { return _mem->storageRecycler().get(); }

bool KorvelProtoDecoder::hasPendingRun() const { return !std::holds_alternative<std::monostate>(_ctx.pendingData); }

uint32_t KorvelProtoDecoder::readLength() {
    const uint32_t length = loadLittleEndian32(_ctx.inBuf->readPtr());
    _ctx.inBuf->advance(lengthWidth);
    return length;
}

bool KorvelProtoDecoder::hasWholeItem(size_t width, std::string_view item) const {
    rejectCutItem(width, item);
    return _ctx.inBuf->remaining() >= width;
}

void KorvelProtoDecoder::rejectCutItem(size_t width, std::string_view item) const {
    const size_t left = _ctx.inBuf->remaining();
    if (left > 0 && left < width) {
        throw ProtocolException(
            fmt::format("Framing error in column {}: {} cut by a packet boundary", _ctx.colIndex, item));
    }
}

}  // namespace net::proto

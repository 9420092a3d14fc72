// Decoding texts, embeddings and nullable numbers and bools straight into Arrow's buffers.
#include "net/korvel_proto_common/KorvelProtoDecoder.h"

#include "errors/KorvelAssert.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoDecoderInternal.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/LocalMemory.h"

namespace net::proto {

using namespace decoding;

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

template bool KorvelProtoDecoder::decodePackedRows<std::string, false>(db::arrow::PackedColumn&, const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedRows<std::string, true>(db::arrow::PackedColumn&, const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedRows<std::span<const float>, false>(db::arrow::PackedColumn&,
                                                                                const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedRows<std::span<const float>, true>(db::arrow::PackedColumn&,
                                                                               const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedSlots<long>(db::arrow::PackedColumn&, const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedSlots<unsigned long>(db::arrow::PackedColumn&, const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedSlots<double>(db::arrow::PackedColumn&, const DfColumnState&);
template bool KorvelProtoDecoder::decodePackedSlots<db::CustomBool>(db::arrow::PackedColumn&, const DfColumnState&);


}  // namespace net::proto

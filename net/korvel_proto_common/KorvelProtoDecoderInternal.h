// The decoder's private helpers, shared by the sources of KorvelProtoDecoder: wire widths, value
// loads and the growth of the storage that values arrive into.
#pragma once

#include "errors/KorvelException.h"
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "net/korvel_proto_common/LittleEndian.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/HugePages.h"
#include "storage/columns/StorageRecycler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace net::proto::decoding {


static_assert(std::endian::native == std::endian::little,
              "wire values are little-endian and copied byte for byte into the columns");

inline constexpr size_t lengthWidth = 4;       // row counts, text and byte lengths, entity counts
inline constexpr size_t entityEntryWidth = 9;  // isEdge byte, then the 8-byte id
inline constexpr size_t bitsPerWord = 64;
// Arrow's utf8 and list offsets are signed 32-bit.
inline constexpr size_t maxPackedItems = std::numeric_limits<int32_t>::max();
inline constexpr char entryCutText[] = "Entity List Entry can't be broken up across packet/buffer boundaries";

// Names of the kind codes in the texts of refused schema entries and of refused data columns.
inline constexpr std::array<std::string_view, wireKindCount> schemaKindNames = {"Vector", "Optional Vector", "Constant",
                                                                          "Optional Const"};
inline constexpr std::array<std::string_view, wireKindCount> dataKindNames = {"Vector", "Optional Vector", "Constant",
                                                                        "Optional Constant"};

// Values read as a length and then that many bytes (texts, embeddings, identifier lists).
template <class T>
inline constexpr bool isLengthPrefixed = std::is_same_v<T, std::string> || std::is_same_v<T, std::span<const float>> ||
                                  std::is_same_v<T, KorvelProtoDecoder::IdList>;

// Element size that a length-prefixed value's byte length must be a multiple of.
template <class T>
inline constexpr size_t elementSize = std::is_same_v<T, std::string> ? 1 : sizeof(typename T::value_type);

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
inline constexpr size_t smallGrowth = 2;
inline constexpr size_t largeGrowth = 16;
inline constexpr size_t largeStepBytes = size_t{64} << 20;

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
inline constexpr size_t shortValueBytes = 32;

inline void copyValueBytes(char* dst, const char* src, size_t n, const char* srcEnd) {
    if (n <= shortValueBytes && static_cast<size_t>(srcEnd - src) >= shortValueBytes) {
        std::memcpy(dst, src, shortValueBytes);
    } else {
        std::memcpy(dst, src, n);
    }
}

inline bool isPresent(const std::vector<uint64_t>& bitmap, size_t row) {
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

inline uint16_t schemaKindCode(const ColumnWireHeader& header) {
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
inline uint16_t dataKindCode(const ColumnWireHeader& header) {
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

}  // namespace net::proto::decoding

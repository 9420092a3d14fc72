// The Arrow export of the wire column table's columns.
//
// Each column is dispatched once on its row of the table, which gives its class and its Arrow type;
// inside, a row accessor (a pointer to the row's value, null for a null row) lets one builder per
// Arrow type serve vectors, optional vectors and constants alike, inlined for each class.
#include "net/korvel_proto_common/ArrowColumnExport.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/arrow/ArrowTypes.h"
#include "storage/arrow/ExportedArray.h"
#include "storage/arrow/PackedColumn.h"
#include "storage/columns/ColumnTypes.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace net::proto {

// The export is written in the terms of the columns and of Arrow.
using namespace db;
using namespace db::arrow;

namespace {

using IdList = std::vector<ID<unsigned long, 0>>;
using Embedding = std::span<const float>;
using Recycler = std::shared_ptr<StorageRecycler>;

constexpr size_t bitsPerWord = 64;
constexpr size_t maxOffset = std::numeric_limits<int32_t>::max();
constexpr std::string_view nodeText = "node";
constexpr std::string_view edgeText = "edge";

template <class C>
struct ClassValue;
template <class T>
struct ClassValue<ColumnVector<T>> {
    using type = T;
};
template <class T>
struct ClassValue<ColumnConst<T>> {
    using type = T;
};

template <class T>
struct Unwrapped {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <class T>
struct IsId : std::false_type {};
template <class U, int K>
struct IsId<ID<U, K>> : std::true_type {};

// The Arrow type of a row of the table.
template <class Row>
using ArrowTypeOf = typename Row::WireTypeOf::ArrowType;

// Values whose storage is already their Arrow type's buffer: a value of the word's width is the
// word itself (numbers, 64-bit identifiers, one-word commit hashes).
template <class Type, class T>
constexpr bool storedAsArrowWords = false;
template <WordType Type, class T>
constexpr bool storedAsArrowWords<Type, T> =
    sizeof(T) == sizeof(typename Type::Word) && std::is_trivially_copyable_v<T>;

template <class T>
uint64_t wordOf(const T& value) {
    if constexpr (IsId<T>::value || std::is_same_v<T, TemplateCommitHash<1>>) {
        return value.getValue();
    } else {
        return std::bit_cast<uint64_t>(value);
    }
}

// The presence bits of the rows, LSB first in 64-bit words (Arrow's validity bitmap on a
// little-endian machine), and how many rows are null. No words when no row is null.
struct Validity {
    std::vector<uint64_t> words;
    int64_t nullCount = 0;
};

template <class RowAt>
Validity validityOf(size_t rows, RowAt rowAt) {
    Validity validity;
    validity.words.assign((rows + bitsPerWord - 1) / bitsPerWord, 0);
    for (size_t i = 0; i < rows; ++i) {
        validity.words[i / bitsPerWord] |= uint64_t{rowAt(i) != nullptr} << (i % bitsPerWord);
    }
    validity.nullCount = static_cast<int64_t>(rows);
    for (uint64_t word : validity.words) {
        validity.nullCount -= std::popcount(word);
    }
    if (validity.nullCount == 0) {
        validity.words.clear();
    }
    return validity;
}

std::unique_ptr<ExportedArray> startNode(Validity& validity) {
    auto node = std::make_unique<ExportedArray>();
    node->addBuffer(validity.nullCount == 0 ? nullptr : node->keep(std::move(validity.words)));
    return node;
}

void finish(std::unique_ptr<ExportedArray> node, size_t rows, const Validity& validity, ArrowArray* out) {
    ExportedArray::exportTo(std::move(node), out, static_cast<int64_t>(rows), validity.nullCount);
}

// Room for `count` values that the export then writes: storage of a released array when the
// recycler has one that fits (its pages in place, where fresh storage costs a page fault and the
// kernel's zeroing per page), else fresh storage advised for huge pages.
template <class E>
std::vector<E> exportStorage(size_t count, const Recycler& recycler) {
    std::vector<E> values;
    reserveRecycled(values, count, recycler.get());
    values.resize(count);
    return values;
}

template <class E>
void exportFixed(std::vector<E>&& values, size_t rows, Validity validity, ArrowArray* out, const Recycler& recycler) {
    std::unique_ptr<ExportedArray> node = startNode(validity);
    node->addBuffer(node->keep(std::move(values), recycler));
    finish(std::move(node), rows, validity, out);
}

// memcpy without its undefined case: empty values may have no storage (a null pointer).
void copyBytes(void* dst, const void* src, size_t n) {
    if (n > 0) {
        std::memcpy(dst, src, n);
    }
}

// Eight bools (one byte each, any nonzero byte true) packed into the bits of one byte, LSB first.
uint8_t packEightBools(const uint8_t* bytes) {
    constexpr uint64_t lowSevenBits = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t lowBits = 0x0101010101010101ull;
    constexpr uint64_t gather = 0x0102040810204080ull;
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    // The high bit of each byte is set where the byte is nonzero.
    const uint64_t nonzero = ((word & lowSevenBits) + lowSevenBits) | word;
    return static_cast<uint8_t>((((nonzero >> 7) & lowBits) * gather) >> 56);
}

std::vector<uint8_t> packBools(const uint8_t* bytes, size_t rows) {
    std::vector<uint8_t> bits((rows + 7) / 8, 0);
    const size_t whole = rows / 8;
    for (size_t i = 0; i < whole; ++i) {
        bits[i] = packEightBools(bytes + 8 * i);
    }
    for (size_t i = whole * 8; i < rows; ++i) {
        bits[i / 8] |= static_cast<uint8_t>((bytes[i] != 0) << (i % 8));
    }
    return bits;
}

int32_t checkedOffset(size_t offset, std::string_view what) {
    if (offset > maxOffset) {
        throw ProtocolException(
            fmt::format("A batch column holds {} {}, more than the 32-bit offsets of its Arrow type address", offset, what));
    }
    return static_cast<int32_t>(offset);
}

void exportTextBuffers(std::vector<int32_t>&& offsets, std::vector<char>&& bytes, size_t rows, Validity validity,
                       ArrowArray* out, const Recycler& recycler) {
    std::unique_ptr<ExportedArray> node = startNode(validity);
    node->addBuffer(node->keep(std::move(offsets), recycler));
    node->addBuffer(node->keep(std::move(bytes), recycler));
    finish(std::move(node), rows, validity, out);
}

// Texts as Arrow's utf8 layout: offsets and one byte block.
template <class TextAt>
void exportTexts(size_t rows, TextAt textAt, Validity validity, ArrowArray* out, const Recycler& recycler) {
    size_t total = 0;
    for (size_t i = 0; i < rows; ++i) {
        total += textAt(i).size();
    }
    checkedOffset(total, "text bytes");
    std::vector<int32_t> offsets = exportStorage<int32_t>(rows + 1, recycler);
    std::vector<char> bytes = exportStorage<char>(total, recycler);
    size_t offset = 0;
    for (size_t i = 0; i < rows; ++i) {
        const std::string_view text = textAt(i);
        copyBytes(bytes.data() + offset, text.data(), text.size());
        offset += text.size();
        offsets[i + 1] = static_cast<int32_t>(offset);
    }
    exportTextBuffers(std::move(offsets), std::move(bytes), rows, std::move(validity), out, recycler);
}

// Lists as Arrow's list layout: offsets into one child array of all items, built by fillItems
// (given the item count) into the child.
template <class LengthAt, class FillItems>
void exportList(size_t rows, LengthAt lengthAt, Validity validity, ArrowArray* out, const Recycler& recycler,
                FillItems fillItems) {
    std::vector<int32_t> offsets = exportStorage<int32_t>(rows + 1, recycler);
    size_t total = 0;
    for (size_t i = 0; i < rows; ++i) {
        total += lengthAt(i);
        offsets[i + 1] = checkedOffset(total, "list items");
    }
    std::unique_ptr<ExportedArray> node = startNode(validity);
    node->addBuffer(node->keep(std::move(offsets), recycler));
    fillItems(total, node->addChild());
    finish(std::move(node), rows, validity, out);
}

template <class Item, class RowAt, class ItemsOf>
void exportFlattened(size_t rows, RowAt rowAt, Validity validity, ArrowArray* out, const Recycler& recycler,
                     ItemsOf itemsOf) {
    const auto lengthAt = [&](size_t i) { return rowAt(i) == nullptr ? size_t{0} : itemsOf(*rowAt(i)).size(); };
    exportList(rows, lengthAt, std::move(validity), out, recycler, [&](size_t total, ArrowArray* child) {
        std::vector<Item> items = exportStorage<Item>(total, recycler);
        Item* next = items.data();
        for (size_t i = 0; i < rows; ++i) {
            if (const auto* row = rowAt(i)) {
                const auto& source = itemsOf(*row);
                copyBytes(next, source.data(), source.size() * sizeof(Item));
                next += source.size();
            }
        }
        exportFixed(std::move(items), total, {}, child, recycler);
    });
}

// The struct<type, id> items of entity lists: "node" or "edge" (4 bytes each) and the id.
template <class RowAt>
void exportEntities(size_t rows, RowAt rowAt, size_t total, ArrowArray* out, const Recycler& recycler) {
    constexpr size_t typeWidth = nodeText.size();
    static_assert(edgeText.size() == typeWidth);
    checkedOffset(total * typeWidth, "text bytes");
    std::vector<int32_t> typeOffsets = exportStorage<int32_t>(total + 1, recycler);
    std::vector<char> typeBytes = exportStorage<char>(total * typeWidth, recycler);
    std::vector<uint64_t> ids = exportStorage<uint64_t>(total, recycler);
    size_t k = 0;
    for (size_t i = 0; i < rows; ++i) {
        for (const EntityList::Entry& entry : rowAt(i)->getEntries()) {
            std::memcpy(typeBytes.data() + k * typeWidth, (entry.refersToEdge() ? edgeText : nodeText).data(), typeWidth);
            ids[k] = entry.id;
            ++k;
            typeOffsets[k] = static_cast<int32_t>(k * typeWidth);
        }
    }
    auto node = std::make_unique<ExportedArray>();
    node->addBuffer(nullptr);
    exportTextBuffers(std::move(typeOffsets), std::move(typeBytes), total, {}, node->addChild(), recycler);
    exportFixed(std::move(ids), total, {}, node->addChild(), recycler);
    ExportedArray::exportTo(std::move(node), out, static_cast<int64_t>(total), 0);
}

template <class RowAt>
void exportEntityLists(size_t rows, RowAt rowAt, ArrowArray* out, const Recycler& recycler) {
    const auto lengthAt = [&](size_t i) { return rowAt(i)->getEntries().size(); };
    exportList(rows, lengthAt, {}, out, recycler,
               [&](size_t total, ArrowArray* child) { exportEntities(rows, rowAt, total, child, recycler); });
}

// The text of a value of a utf8 column.
std::string_view textOf(const std::string& text) { return text; }

std::string_view textOf(ValueType type) {
    const std::optional<std::string_view> name = valueTypeName(type);
    if (!name) {
        throw ProtocolException(fmt::format("Value type {} has no name", static_cast<unsigned>(type)));
    }
    return *name;
}

// The items of a value of a list column.
std::span<const float> itemsOf(const Embedding& embedding) { return embedding; }

std::span<const uint64_t> itemsOf(const IdList& ids) {
    static_assert(sizeof(IdList::value_type) == sizeof(uint64_t));
    return {reinterpret_cast<const uint64_t*>(ids.data()), ids.size()};
}

void exportNulls(size_t rows, ArrowArray* out) {
    ExportedArray::exportTo(std::make_unique<ExportedArray>(), out, static_cast<int64_t>(rows),
                            static_cast<int64_t>(rows));
}

// The rows of value type T given by rowAt (a pointer to row i's value, null for a null row), as an
// array of Arrow type `Type` whose storage goes to `recycler` (if any) at the release.
template <class Type, class T, class RowAt>
void exportRows(size_t rows, RowAt rowAt, bool nullable, ArrowArray* out, const Recycler& recycler) {
    Validity validity = nullable ? validityOf(rows, rowAt) : Validity{};
    if constexpr (std::is_same_v<Type, Null>) {
        exportNulls(rows, out);
    } else if constexpr (WordType<Type>) {
        using Word = typename Type::Word;
        std::vector<Word> values = exportStorage<Word>(rows, recycler);
        for (size_t i = 0; i < rows; ++i) {
            if (const T* value = rowAt(i)) {
                values[i] = std::bit_cast<Word>(wordOf(*value));
            }
        }
        exportFixed(std::move(values), rows, std::move(validity), out, recycler);
    } else if constexpr (std::is_same_v<Type, Bool>) {
        std::vector<uint8_t> bytes(rows);
        for (size_t i = 0; i < rows; ++i) {
            if (const T* value = rowAt(i)) {
                bytes[i] = value->getByte();
            }
        }
        exportFixed(packBools(bytes.data(), rows), rows, std::move(validity), out, recycler);
    } else if constexpr (std::is_same_v<Type, Utf8>) {
        exportTexts(rows, [&](size_t i) { return rowAt(i) == nullptr ? std::string_view() : textOf(*rowAt(i)); },
                    std::move(validity), out, recycler);
    } else if constexpr (ItemListType<Type>) {
        exportFlattened<typename Type::Item>(rows, rowAt, std::move(validity), out, recycler,
                                             [](const T& value) { return itemsOf(value); });
    } else {
        static_assert(std::is_same_v<Type, EntityRefList>, "an Arrow type without an export");
        exportEntityLists(rows, rowAt, out, recycler);
    }
}

void checkRowCount(size_t columnRows, size_t rows) {
    if (columnRows != rows) {
        throw ProtocolException(fmt::format("A batch column holds {} rows where the batch has {}", columnRows, rows));
    }
}

// Validity words as received may have bits set beyond the last row; Arrow ignores them.
int64_t nullCountOf(const std::vector<uint64_t>& words, size_t rows) {
    int64_t present = 0;
    for (size_t w = 0; w < rows / bitsPerWord; ++w) {
        present += std::popcount(words[w]);
    }
    if (rows % bitsPerWord != 0) {
        present += std::popcount(words[rows / bitsPerWord] & ((uint64_t{1} << (rows % bitsPerWord)) - 1));
    }
    return static_cast<int64_t>(rows) - present;
}

template <class Type, class T>
void exportVector(ColumnVector<T>* column, size_t rows, ArrowArray* out, const Recycler& recycler) {
    std::vector<T>& values = column->getValues();
    checkRowCount(values.size(), rows);
    using U = typename Unwrapped<T>::type;
    if constexpr (Unwrapped<T>::optional) {
        exportRows<Type, U>(rows, [&](size_t i) { return values[i] ? &*values[i] : nullptr; }, true, out, recycler);
    } else if constexpr (storedAsArrowWords<Type, T>) {
        auto node = std::make_unique<ExportedArray>();
        node->addBuffer(nullptr);
        node->addBuffer(node->keep(std::exchange(values, {}), recycler));
        ExportedArray::exportTo(std::move(node), out, static_cast<int64_t>(rows), 0);
    } else {
        exportRows<Type, T>(rows, [&](size_t i) { return &values[i]; }, false, out, recycler);
    }
}

template <class Type, class T>
void exportConstant(ColumnConst<T>* column, size_t rows, ArrowArray* out, const Recycler& recycler) {
    const T& value = column->getValue();
    if constexpr (Unwrapped<T>::optional) {
        using U = typename Unwrapped<T>::type;
        const U* present = value ? &*value : nullptr;
        exportRows<Type, U>(rows, [present](size_t) { return present; }, true, out, recycler);
    } else {
        exportRows<Type, T>(rows, [&value](size_t) { return &value; }, false, out, recycler);
    }
}

// What exportConstant builds for `rows` rows: the repeated values (with their offsets) and the
// validity bits of a nullable kind.
template <class Type, class T>
size_t constantBytes(const ColumnConst<T>* column, size_t rows) {
    const T& value = column->getValue();
    size_t bytes = Unwrapped<T>::optional ? (rows + 7) / 8 : 0;
    const auto* present = [&] {
        if constexpr (Unwrapped<T>::optional) {
            return value ? &*value : nullptr;
        } else {
            return &value;
        }
    }();
    if constexpr (WordType<Type>) {
        bytes += rows * sizeof(typename Type::Word);
    } else if constexpr (std::is_same_v<Type, Bool>) {
        bytes += (rows + 7) / 8;
    } else if constexpr (std::is_same_v<Type, Utf8>) {
        bytes += (rows + 1) * sizeof(int32_t) + (present != nullptr ? rows * textOf(*present).size() : 0);
    } else if constexpr (ItemListType<Type>) {
        bytes += (rows + 1) * sizeof(int32_t) + (present != nullptr ? rows * itemsOf(*present).size_bytes() : 0);
    }
    return bytes;
}

}  // namespace

namespace {

template <class T>
using PackedVector = ColumnVector<std::optional<T>>;

// The classes whose rows the decoder packs, with the value type of their rows.
using PackedClasses = TypeList<ColumnVector<std::string>, ColumnVector<Embedding>, PackedVector<std::string>,
                               PackedVector<Embedding>, PackedVector<long>, PackedVector<unsigned long>,
                               PackedVector<double>, PackedVector<CustomBool>>;

template <class T>
constexpr bool hasOffsets = std::is_same_v<T, std::string> || std::is_same_v<T, Embedding>;

Validity packedValidity(PackedColumn& packed, size_t rows) {
    Validity validity;
    if (!packed.validity.empty()) {
        validity.nullCount = nullCountOf(packed.validity, rows);
        validity.words = std::move(packed.validity);
    }
    return validity;
}

// The rows of value type T from `packed` (offsets and values taken over, given to `recycler` at
// the release).
template <class T>
void exportPackedRows(PackedColumn& packed, size_t rows, ArrowArray* out,
                      const std::shared_ptr<StorageRecycler>& recycler) {
    Validity validity = packedValidity(packed, rows);
    std::unique_ptr<ExportedArray> node = startNode(validity);
    if constexpr (std::is_same_v<T, std::string>) {
        node->addBuffer(node->keep(std::move(packed.offsets), recycler));
        node->addBuffer(node->keep(std::move(packed.values), recycler));
    } else if constexpr (std::is_same_v<T, Embedding>) {
        const size_t floats = static_cast<size_t>(packed.offsets.back());
        node->addBuffer(node->keep(std::move(packed.offsets), recycler));
        auto items = std::make_unique<ExportedArray>();
        items->addBuffer(nullptr);
        items->addBuffer(items->keep(std::move(packed.values), recycler));
        ExportedArray::exportTo(std::move(items), node->addChild(), static_cast<int64_t>(floats), 0);
    } else if constexpr (std::is_same_v<T, CustomBool>) {
        node->addBuffer(packBools(reinterpret_cast<const uint8_t*>(packed.values.data()), rows));
    } else {
        node->addBuffer(node->keep(std::move(packed.values), recycler));
    }
    finish(std::move(node), rows, validity, out);
}

}  // namespace

bool isPackedClass(uint16_t kindCode) {
    return visitKind<PackedClasses>(kindCode, []<class C>() {});
}

size_t packedRowCount(uint16_t kindCode, const PackedColumn& packed) {
    size_t rows = 0;
    visitKind<PackedClasses>(kindCode, [&]<class C>() {
        using T = typename Unwrapped<typename ClassValue<C>::type>::type;
        rows = hasOffsets<T> ? packed.listRowCount() : packed.values.size() / sizeof(T);
    });
    return rows;
}

void exportPackedColumn(uint16_t kindCode, PackedColumn& packed, size_t rows, ArrowArray* out,
                        const std::shared_ptr<StorageRecycler>& recycler) {
    checkRowCount(packedRowCount(kindCode, packed), rows);
    if (packed.offsets.empty()) {
        // A batch without rows: list and text offsets still hold the start.
        packed.offsets.push_back(0);
    }
    const bool known = visitKind<PackedClasses>(kindCode, [&]<class C>() {
        exportPackedRows<typename Unwrapped<typename ClassValue<C>::type>::type>(packed, rows, out, recycler);
    });
    korvelAssert(known, "The column class of kind {:#x} has no packed rows", kindCode);
    packed.clear();
}

ArrowField columnField(uint16_t kindCode, std::string name) {
    ArrowField field;
    const bool known = visitKind<AcceptedWireColumns>(kindCode, [&]<class Row>() {
        using Value = typename ClassValue<typename Row::Column>::type;
        field = ArrowTypeOf<Row>::field(std::move(name), Unwrapped<Value>::optional);
    });
    korvelAssert(known, "No Arrow type for the column class of kind {:#x}", kindCode);
    return field;
}

void exportColumn(Column* column, size_t rows, ArrowArray* out, const std::shared_ptr<StorageRecycler>& recycler) {
    const bool known = visitKind<AcceptedWireColumns>(column->getKind(), [&]<class Row>() {
        using C = typename Row::Column;
        if constexpr (C::containerKind == ContainerKind::Vector) {
            exportVector<ArrowTypeOf<Row>>(static_cast<C*>(column), rows, out, recycler);
        } else {
            exportConstant<ArrowTypeOf<Row>>(static_cast<C*>(column), rows, out, recycler);
        }
    });
    korvelAssert(known, "No Arrow type for the column class {}", column->getTypeName());
}

size_t builtExportBytes(const Column* column, size_t rows) {
    size_t bytes = 0;
    visitKind<AcceptedWireColumns>(column->getKind(), [&]<class Row>() {
        using C = typename Row::Column;
        if constexpr (C::containerKind == ContainerKind::Const) {
            bytes = constantBytes<ArrowTypeOf<Row>>(static_cast<const C*>(column), rows);
        }
    });
    return bytes;
}

}  // namespace net::proto

// Sizing the Python objects of a result before they are made; the forms are those of
// DataframeToNumpy.cpp, which changes with them.
#include "bindings/ConversionBytes.h"

#include "bindings/PythonObjects.h"
#include "bindings/ValueTraits.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/dataframe/Dataframe.h"

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace pybindings {

namespace {

// Object sizes as CPython's allocator hands them out, measured with tracemalloc.
constexpr size_t listSlotBytes = 8;
constexpr size_t intBytes = 32;
constexpr size_t floatBytes = 24;
// A str of ASCII text: its header, the bytes and a NUL; other text takes up to four bytes a
// character (one non-ASCII character widens every character of its str).
constexpr size_t strHeaderBytes = 57;
constexpr size_t wideCharBytes = 4;
// A numpy array object with its shape and strides: a row of an embedding matrix, or an array of
// its own.
constexpr size_t arrayObjectBytes = 128;
// An entity list's list, and per entry its slot, dict and id.
constexpr size_t listObjectBytes = 56;
constexpr size_t entityEntryBytes = listSlotBytes + 184 + intBytes;

size_t textBytes(std::string_view text) {
    return strHeaderBytes + (isAscii(text) ? text.size() : wideCharBytes * text.size());
}

// The objects of one row beside its list slot.
size_t rowBytes(long) { return intBytes; }
size_t rowBytes(unsigned long) { return intBytes; }
size_t rowBytes(double) { return floatBytes; }
size_t rowBytes(db::CustomBool) { return 0; }
size_t rowBytes(db::ValueType) { return 0; }
size_t rowBytes(const std::string& text) { return textBytes(text); }
// Its floats are those received (a view), or one copy shared by every row of a constant; an empty
// row is the one empty array all empty rows share.
size_t rowBytes(std::span<const float> embedding) { return embedding.empty() ? 0 : arrayObjectBytes; }
size_t rowBytes(const db::EntityList& entities) {
    return listObjectBytes + entities.getEntries().size() * entityEntryBytes;
}
template <class T>
size_t rowBytes(const std::optional<T>& value) {
    return value ? rowBytes(*value) : 0;
}

// Values that become numpy elements (moved or copied) rather than list entries.
template <class T>
concept ArrayElement = std::same_as<T, long> || std::same_as<T, unsigned long> || std::same_as<T, double> ||
                       std::same_as<T, db::CustomBool> || std::same_as<T, db::TemplateCommitHash<1>> ||
                       IsIdentifier<T>::value;

template <class T>
concept MovedToNumpy = std::same_as<T, long> || std::same_as<T, unsigned long> || std::same_as<T, double>;

template <class T>
size_t elementBytes() {
    return std::same_as<T, db::CustomBool> ? 1 : 8;
}

template <class T>
size_t columnBytes(const db::ColumnVector<T>& column, size_t) {
    const auto& values = column.getValues();
    if constexpr (MovedToNumpy<T>) {
        return 0;
    } else if constexpr (ArrayElement<T> && !IsOptional<T>::value) {
        return values.size() * elementBytes<T>();
    } else {
        size_t bytes = values.size() * listSlotBytes;
        for (const T& value : values) {
            bytes += rowBytes(value);
        }
        return bytes;
    }
}

template <class T>
size_t columnBytes(const db::ColumnConst<T>& column, size_t rowCount) {
    if constexpr (ArrayElement<T> && !IsOptional<T>::value) {
        return rowCount * elementBytes<T>();
    } else if constexpr (std::same_as<T, db::PropertyNull>) {
        return rowCount * listSlotBytes;
    } else {
        return rowCount * listSlotBytes + rowBytes(column.getValue());
    }
}

}  // namespace

size_t conversionBytes(const db::Dataframe& df) {
    const size_t rowCount = df.getLogicalRowCount();
    size_t bytes = 0;
    for (size_t i = 0; i < df.size(); ++i) {
        const db::Column* column = df.getColumnAt(i);
        db::visitKind<net::proto::QueryColumns>(column->getKind(), [&]<class Row>() {
            bytes += columnBytes(*static_cast<const typename Row::Column*>(column), rowCount);
        });
    }
    return bytes;
}

}  // namespace pybindings
